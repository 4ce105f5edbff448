// The framing and effect pieces of a clip transcode, built from fixed
// templates; numbers are clamped to their ranges here, user texts (colours,
// the lookup table path) pass through the two-level filter escape.
#include "vx/video/clip_filters.h"

#include "vx/video/filter_escape.h"
#include "vx/video/media_input.h"
#include "vx/video/transcode_numbers.h"
#include "vx/video/transcode_text.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numbers>

namespace vx::app::video {
namespace {
// Builds the ffmpeg filter text that frames a clip and applies its effects. The framing functions
// start a chain or a labelled graph; the later pieces begin with a comma, so they can be appended
// to it, and are empty when their setting has no effect. mask_alpha yields only an expression,
// which combined_alpha merges with the chroma key into one geq filter. append_pip_window instead
// rewrites the chain it is given into a labelled graph. Sizes and frame rate come from the shared
// ClipFrame.
std::string esc(std::string_view v) { return filter_value(v); }
}  // namespace

// The flag is false only for the black fallback, which also takes unrecognised text.
Background background_colour(std::string_view bg) {
    if (bg == "white") return {"white", true};
    if (bg == "color") return {"0x1a1a24", true};
    if (bg.size() == 7 && bg.front() == '#') return {"0x" + std::string(bg.substr(1)), true};
    return {"black", false};
}

// Fits the whole picture inside the frame and centres it on bars: 1920x1080 in a 1080x1920 frame
// becomes about 1080x608.
std::string padded_framing(const ClipFrame& f, std::string_view colour) {
    return fmt::format("scale={0}:{1}:force_original_aspect_ratio=decrease,pad={0}:{1}:(ow-iw)/2:(oh-ih)/2:color={2},fps={3}",
                       f.w, f.h, esc(colour), f.fps);
}

// The input is split because both layers need it: one copy is enlarged to cover the frame, cropped
// and blurred, the other is fitted whole on top.
std::string blurred_background(const ClipFrame& f) {
    return fmt::format(
        "[0:v]split=2[b0][f0];[b0]scale={0}:{1}:force_original_aspect_ratio=increase,crop={0}:{1},boxblur=24:3[bg];"
        "[f0]scale={0}:{1}:force_original_aspect_ratio=decrease[fg];[bg][fg]overlay=(W-w)/2:(H-h)/2,fps={2}",
        f.w, f.h, f.fps);
}

// The quotes keep the commas inside the expressions from ending the filter. Key alpha runs from 0
// to 1, hence the factor 255. The colour source has no end of its own, so d bounds it.
std::string keyed_canvas(const ClipFrame& f, const ChromaExprs& key, std::string_view colour) {
    return fmt::format(
        "[0:v]scale={0}:{1}:force_original_aspect_ratio=decrease,format=rgba,geq=r='{2}':g='{3}':b='{4}':a='({5})*255'"
        "[fg];color=c={6}:s={0}x{1}:r={7}:d={8}[bg];[bg][fg]overlay=(W-w)/2:(H-h)/2,fps={7}",
        f.w, f.h, key.r, key.g, key.b, key.alpha, esc(colour), f.fps, fixed(f.duration, 3));
}

std::string flip_piece(const std::optional<std::string>& flip) {
    if (!flip) return {};
    std::string_view v = trim(*flip);
    if (v == "h") return ",hflip";
    if (v == "v") return ",vflip";
    if (v == "hv") return ",hflip,vflip";
    return {};
}

std::string colour_correction(const vx::records::ColorSpec& c) {
    double b = std::clamp(c.brightness, -1.0, 1.0);
    // Shifts the setting so that 0 means unchanged: contrast 0.2 becomes 1.2, and -1 becomes 0.
    double ct = std::clamp(std::clamp(c.contrast, -1.0, 1.0) + 1, 0.0, 2.0);
    double s = std::clamp(std::clamp(c.saturation, -1.0, 1.0) + 1, 0.0, 3.0);
    double tp = std::clamp(c.temp, -1.0, 1.0);
    double rs = std::clamp(0.5 + 0.5 * tp, 0.0, 1.0);
    double bs = std::clamp(0.5 - 0.5 * tp, 0.0, 1.0);
    return fmt::format(",eq=brightness={}:contrast={}:saturation={},colorbalance=rs={}:bs={}", fixed(b, 3),
                       fixed(ct, 3), fixed(s, 3), fixed(rs, 3), fixed(bs, 3));
}

std::string lookup_table(const vx::records::ColorSpec& c) {
    if (!c.lut) return {};
    std::string_view path = trim(*c.lut);
    if (path.empty()) return {};
    // A table that is missing, not a regular local file (a FIFO would hang
    // ffmpeg) or a protocol form is left out.
    if (!check_input_file(std::filesystem::path(path))) return {};
    return ",lut3d=file=" + esc(path);
}

std::string mask_alpha(const vx::records::MaskSpec& m, const ClipFrame& f) {
    double W = f.w, H = f.h;
    double x = std::clamp(m.x.value_or(0), -50.0, 50.0);
    double y = std::clamp(m.y.value_or(0), -50.0, 50.0);
    // Offsets are percentages from the centre, so x = -50 puts the mask's centre on the left edge.
    double cx = (x / 100 + 0.5) * W;
    double cy = (y / 100 + 0.5) * H;
    // Dividing by 200 gives half the width: 50 percent of 1920 is a half width of 480. Without a
    // height the mask spans the full frame.
    double hw = std::clamp(m.w.value_or(100), 5.0, 100.0) / 200 * W;
    double hh = m.h ? std::clamp(*m.h, 5.0, 100.0) / 200 * H : 0.5 * H;
    // The feather is in pixels and at least 1, because the expressions below divide by it.
    double fe = std::max(std::clamp(m.feather, 0.0, 0.5) * std::min(W, H), 1.0);
    std::string shape = lower(trim(m.maskType));
    std::string e;
    if (shape == "line") {
        double hl = std::clamp(m.h.value_or(65), 5.0, 100.0);
        // Top edge of a band that reaches down to the bottom: the default height 65 with y = 0 on
        // 1080 rows starts at 378, and alpha rises to 1 over the feather below it.
        double y0 = std::clamp((y / 100) * H + (1 - hl / 100) * H, 0.0, H);
        e = fmt::format("clip((Y-{})/{},0,1)", fixed(y0, 1), fixed(fe, 1));
    } else if (shape == "circle") {
        double rc = std::max(std::min(hw, hh), 1.0);
        // hypot is 1 on the ellipse's edge, and the smaller half size turns the rest into pixels
        // along the short axis. Alpha is still 1 on the edge and fades to 0 one feather width
        // outside.
        e = fmt::format("clip(((1-hypot((X-{0})/{1},(Y-{2})/{3}))*{4}+{5})/{5},0,1)", fixed(cx, 1), fixed(hw, 1),
                        fixed(cy, 1), fixed(hh, 1), fixed(rc, 1), fixed(fe, 1));
    } else {
        // The inner min is the distance to the nearest side, negative outside. As with the circle,
        // the fade lies outside the edge. Any other mask type ends up here.
        e = fmt::format("clip((min({0}+{1}-X,min(X-({0}-{1}),min({2}+{3}-Y,Y-({2}-{3}))))+{4})/{4},0,1)",
                        fixed(cx, 1), fixed(hw, 1), fixed(cy, 1), fixed(hh, 1), fixed(fe, 1));
    }
    if (m.invert) e = "clip(1-(" + e + "),0,1)";
    return e;
}

std::string combined_alpha(const std::optional<std::string>& mask, const std::optional<ChromaExprs>& key) {
    if (!mask && !key) return {};
    std::string a = mask && key ? "(" + *mask + ")*(" + key->alpha + ")" : mask ? *mask : key->alpha;
    std::string r = key ? key->r : "r(X,Y)";
    std::string g = key ? key->g : "g(X,Y)";
    std::string b = key ? key->b : "b(X,Y)";
    // Multiplying by alpha(X,Y) keeps transparency the picture already has; that value is on the 0
    // to 255 scale, so no factor 255 is needed.
    return fmt::format(",format=rgba,geq=r='{}':g='{}':b='{}':a='({})*alpha(X,Y)'", r, g, b, a);
}

std::string crop_piece(const vx::records::CropSpec& c, const ClipFrame& f, std::string_view colour) {
    // The cap of 45 percent per side leaves at least a tenth of the picture between opposite
    // margins.
    auto margin = [](const std::optional<double>& v) { return std::clamp(v.value_or(0), 0.0, 45.0) / 100; };
    double l = margin(c.l), t = margin(c.t), r = margin(c.r), b = margin(c.b);
    if (!(l + t + r + b > 0.001)) return {};
    double wf = std::max(1 - l - r, 0.05);
    double hf = std::max(1 - t - b, 0.05);
    // The pad offsets repeat the cropped margins, so what remains stays in place: a left margin of
    // 10 percent at width 1920 puts it at x = 192. This relies on the incoming picture already
    // having the frame's size.
    return fmt::format(",crop=trunc(iw*{0}):trunc(ih*{1}):trunc(iw*{2}):trunc(ih*{3}),pad={4}:{5}:trunc({4}*{2}):"
                       "trunc({5}*{3}):color={6}",
                       fixed(wf, 4), fixed(hf, 4), fixed(l, 4), fixed(t, 4), f.w, f.h, esc(colour));
}

// Returns false and leaves the chain untouched when the window would fill the frame unchanged; on
// true the chain has become a labelled graph.
bool append_pip_window(std::string& chain, const vx::records::PipSpec& p, const ClipFrame& f,
                       std::string_view colour) {
    double sc = std::clamp(p.scale.value_or(1), 0.05, 4.0);
    double px = std::clamp(p.x.value_or(0), -120.0, 120.0);
    double py = std::clamp(p.y.value_or(0), -120.0, 120.0);
    double rot = std::clamp(p.rotate.value_or(0), -180.0, 180.0);
    double op = std::clamp(p.opacity.value_or(1), 0.0, 1.0);
    if (!(std::abs(sc - 1) > 0.001 || std::abs(px) > 0.001 || std::abs(py) > 0.001 || std::abs(rot) > 0.01 ||
          op < 0.999))
        return false;
    double W = f.w, H = f.h;
    // Even window sizes, at least 2 so the scaler never gets 0.
    uint64_t pw = std::max<uint64_t>(2, 2 * static_cast<uint64_t>(std::floor(sc * W * 0.5)));
    uint64_t ph = std::max<uint64_t>(2, 2 * static_cast<uint64_t>(std::floor(sc * H * 0.5)));
    double xo = px * W / 100, yo = py * H / 100;
    double rad = rot * std::numbers::pi / 180;
    // The canvas gets a spare second so that shortest=1 ends the output with the clip: 10 s at
    // speed 2 gives 6.
    double cd = std::max(f.duration / f.speed + 1, 1.0);
    // A chain without labels still needs its input named; one from blurred_background or
    // keyed_canvas already names it. The labels v0, win and cv do not clash with theirs.
    if (chain.find('[') == std::string::npos)
        chain = "[0:v]" + chain + "[v0]";
    else
        chain += "[v0]";
    // colorchannelmixer can only scale an alpha channel that exists, hence the rgba conversion
    // first.
    std::string opf = op < 0.999 ? ",format=rgba,colorchannelmixer=aa=" + fixed(op, 3) : std::string();
    std::string c = esc(colour);
    // rotw and roth enlarge the window so that turned corners are not cut off. overlay subtracts
    // half of that enlarged size, so the window turns about its centre: x = 25 on 1920 puts the
    // centre at 960 + 480.
    chain += fmt::format(
        ";[v0]scale={0}:{1},rotate={2}:ow=rotw({2}):oh=roth({2}):fillcolor={3}{4}[win];color=c={3}:s={5}x{6}:r={7}:"
        "d={8}[cv];[cv][win]overlay=x={9}+{10}-w/2:y={11}+{12}-h/2:shortest=1",
        pw, ph, fixed(rad, 6), c, opf, f.w, f.h, f.fps, fixed(cd, 3), fixed(W / 2, 1), fixed(xo, 1), fixed(H / 2, 1),
        fixed(yo, 1));
    return true;
}

}  // namespace vx::app::video
