// The keyframe timelines and their expressions; times in seconds, or in
// frames where a filter counts frames (zoompan's "on", geq's "N", crop's "n").
#include "vx/video/keyframe_motion.h"

#include "vx/video/transcode_numbers.h"

#include <algorithm>
#include <cmath>

namespace vx::app::video {
namespace {

// Turns a clip's start/end pair or list of keyframes into time-ordered value lists and renders
// those as ffmpeg filter text. key_timelines sorts and clamps the points once, and the builders
// then rely on those ranges. keyframe_expr makes one list into nested if() calls, in seconds for
// rotation and, through in_frames, in frames elsewhere. The rotation, opacity and translation
// texts begin with a comma, so they must follow another filter; zoom_framing can open a chain.
struct Clamped {
    double x, y, scale, rotate, opacity;
};

Clamped clamp_point(double x, double y, double scale, double rotate, double opacity) {
    return {std::clamp(x, -50.0, 50.0), std::clamp(y, -50.0, 50.0), std::clamp(scale, 0.2, 3.0), rotate,
            std::clamp(opacity, 0.0, 1.0)};
}

// Adds to the five lists together, so they keep equal lengths and the same times.
void append(KeyTimelines& k, double t, const Clamped& c) {
    k.scale.emplace_back(t, c.scale);
    k.x.emplace_back(t, c.x);
    k.y.emplace_back(t, c.y);
    k.rotate.emplace_back(t, c.rotate);
    k.opacity.emplace_back(t, c.opacity);
}

KeyPoints in_frames(const KeyPoints& p, uint32_t fps) {
    KeyPoints out = p;
    for (auto& [t, v] : out) t *= fps;
    return out;
}

bool any_abs_above(const KeyPoints& p, double limit) {
    return std::any_of(p.begin(), p.end(), [&](auto& e) { return std::abs(e.second) > limit; });
}

}  // namespace

// True for a constant scale of 1.5 too: the test is distance from 1, not change between keys.
bool KeyTimelines::scale_varies() const {
    return std::any_of(scale.begin(), scale.end(), [](auto& e) { return std::abs(e.second - 1) > 0.001; });
}

bool KeyTimelines::moves() const { return any_abs_above(x, 0.001) || any_abs_above(y, 0.001); }

std::optional<KeyTimelines> key_timelines(const std::optional<vx::records::KfPoint>& from,
                                          const std::optional<vx::records::KfPoint>& to,
                                          const std::optional<std::vector<vx::records::KfPointSpec>>& points,
                                          double duration) {
    KeyTimelines k;
    // A list with a single point falls through to the from/to pair.
    if (points && points->size() >= 2) {
        auto sorted = *points;
        // The stable sort keeps points of equal time in their given order, so from that time on
        // the last one given sets the value.
        std::stable_sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.t < b.t; });
        for (auto& p : sorted) append(k, std::max(p.t, 0.0), clamp_point(p.x, p.y, p.scale, p.rotate, p.opacity));
        return k;
    }
    if (from && to) {
        double t_end = std::max(duration, 0.1);
        append(k, 0, clamp_point(from->x, from->y, from->scale, from->rotate, from->opacity));
        append(k, t_end, clamp_point(to->x, to->y, to->scale, to->rotate, to->opacity));
        return k;
    }
    return std::nullopt;
}

// Built from the last key inwards: (0,1),(2,3) gives 1 before 0, 1+(3-1)*(t-0)/2 before 2, and 3
// afterwards.
std::string keyframe_expr(const KeyPoints& p, std::string_view var) {
    if (p.empty()) return "0";
    if (p.size() == 1) return fixed(p[0].second, 4);
    std::string acc = fixed(p.back().second, 4);
    for (size_t i = p.size() - 1; i >= 1; --i) {
        // Keeps the divisor above zero for keys of equal time.
        double span = std::max(p[i].first - p[i - 1].first, 0.000001);
        std::string prev = fixed(p[i - 1].second, 4);
        std::string seg = prev + "+(" + fixed(p[i].second, 4) + "-" + prev + ")*(" + std::string(var) + "-" +
                          fixed(p[i - 1].first, 4) + ")/" + fixed(span, 6);
        acc = fmt::format("if(lt({},{}),{},{})", var, fixed(p[i].first, 4), seg, acc);
    }
    return fmt::format("if(lt({},{}),{},{})", var, fixed(p[0].first, 4), fixed(p[0].second, 4), acc);
}

std::string zoom_framing(const KeyTimelines& k, const ClipFrame& f) {
    std::string z = "'" + keyframe_expr(in_frames(k.scale, f.fps), "on") + "'";
    return fmt::format(
        "scale={0}:{1}:force_original_aspect_ratio=increase,crop={0}:{1},zoompan=z={2}:x={3}:y={4}:d=1:s={5}x{6}:"
        "fps={7}",
        2 * uint64_t{f.w}, 2 * uint64_t{f.h}, z, "'(iw-iw/zoom)*0.5'", "'(ih-ih/zoom)*0.5'", f.w, f.h, f.fps);
}

// Empty when the angle stays near zero; otherwise turns degrees into radians and keeps the frame
// size.
std::string keyframe_rotation(const KeyTimelines& k, const ClipFrame& f) {
    bool turns = any_abs_above(k.rotate, 0.01);
    for (size_t i = 1; !turns && i < k.rotate.size(); ++i)
        turns = std::abs(k.rotate[i].second - k.rotate[i - 1].second) > 0.01;
    if (!turns) return {};
    return fmt::format(",rotate='{}*PI/180':{}:{}:black", keyframe_expr(k.rotate, "t"), f.w, f.h);
}

// Varying opacity needs geq's per-frame alpha; a constant one below 0.99 takes the cheaper colour
// mixer, and anything nearer 1 adds no filter.
std::string keyframe_opacity(const KeyTimelines& k, const ClipFrame& f) {
    double lo = 1, hi = 0;
    for (auto& [t, v] : k.opacity) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    if (std::abs(hi - lo) > 0.01)
        return ",format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='(" +
               keyframe_expr(in_frames(k.opacity, f.fps), "N") + ")*255'";
    if (lo < 0.99) return ",format=rgba,colorchannelmixer=aa=" + fixed(lo, 3);
    return {};
}

// The margin of half the longer side covers the ±50 % clamp: at 1920x1080 it is 960, and x=50
// gives a crop offset of 960-50*1920/100 = 0, the pad's left edge.
std::string keyframe_translation(const KeyTimelines& k, const ClipFrame& f) {
    double m = 0.5 * std::max(f.w, f.h);
    uint64_t m2 = 2 * static_cast<uint64_t>(std::clamp(std::trunc(m), 0.0, 4294967295.0));
    std::string ms = shortest(m);
    return fmt::format(",pad={0}:{1}:{2}:{2}:color=black,crop={3}:{4}:'{2}-({5})*{6}/100':'{2}-({7})*{8}/100'",
                       f.w + m2, f.h + m2, ms, f.w, f.h, keyframe_expr(in_frames(k.x, f.fps), "n"),
                       fixed(f.w, 2), keyframe_expr(in_frames(k.y, f.fps), "n"), fixed(f.h, 2));
}

}  // namespace vx::app::video
