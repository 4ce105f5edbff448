// The overlay step of the final render: the overlay's own chain (time shift
// to its start, crop, scale, flip, rotation, chroma key, opacity, with
// keyframed variants), its placement in its time window, and blend modes
// composited through the blend filter on a transparent frame-sized layer.
#include "vx/video/chroma_key.h"
#include "vx/video/filter_escape.h"
#include "vx/video/media_input.h"
#include "vx/video/render_graph.h"
#include "vx/video/video_messages.h"
#include "vx/video/transcode_numbers.h"
#include "vx/video/transcode_text.h"

#include <algorithm>
#include <cmath>

namespace vx::app::video {
namespace {

using vx::records::KfPt;

struct KfProperty {
    std::optional<double> KfPt::*member;
    double absent;
    const char* var;
};

// Keyframe expression of one property over the sorted points, or nothing
// when its value never moves by 1e-4 from the first point's. Time counts
// from `base` (the overlay's start: its stream is shifted there).
std::optional<std::string> property_expr(const std::vector<KfPt>& pts, const KfProperty& p, double base) {
    auto value = [&](const KfPt& k) { return (k.*p.member).value_or(p.absent); };
    double v0 = value(pts.front());
    bool varies = std::any_of(pts.begin(), pts.end(), [&](auto& k) { return std::abs(value(k) - v0) >= 1e-4; });
    if (!varies) return std::nullopt;
    std::string te = fmt::format("({}-{})", p.var, fixed(base, 3));
    std::string a = fixed(value(pts.back()), 4);
    for (size_t k = pts.size() - 1; k >= 1; --k) {
        double d = std::max(pts[k].t - pts[k - 1].t, 0.001);
        std::string prev = fixed(value(pts[k - 1]), 4);
        std::string tk1 = fixed(pts[k - 1].t, 3);
        std::string s = fmt::format("({0}+({1}-{0})*(max({2},{3})-{3})/{4})", prev, fixed(value(pts[k]), 4), te,
                                    tk1, fixed(d, 3));
        a = fmt::format("if(lt({},{}),{},{})", te, fixed(pts[k].t, 3), s, a);
    }
    return a;
}

// Blend mode names are ffmpeg's lower-case constants; "normal" (any case)
// and blank mean a plain overlay.
std::optional<std::string> blend_mode(std::string_view mode) {
    std::string m = lower(trim(mode));
    if (m.empty() || m == "normal") return std::nullopt;
    return m;
}

}  // namespace

std::expected<void, std::string> overlay_step(RenderGraph& g, const vx::records::OverlaySpec& o, size_t i) {
    if (auto ok = require_input_file(o.file, msg::kOverlayMissing); !ok) return std::unexpected(ok.error());

    double st = std::max(o.start, 0.0);
    double en = std::max(o.end, o.start + 0.01);
    double x = std::clamp(o.x.value_or(0), -50.0, 50.0);
    double y = std::clamp(o.y.value_or(0), -50.0, 50.0);
    double scale = std::clamp(o.scale.value_or(1), 0.2, 3.0);
    double rotate = o.rotate.value_or(0);
    double opacity = std::clamp(o.opacity.value_or(1), 0.0, 1.0);

    std::optional<std::string> ex, ey, es, er, eo;
    if (o.kf && o.kf->size() >= 2) {
        auto pts = *o.kf;
        std::stable_sort(pts.begin(), pts.end(), [](auto& a, auto& b) { return a.t < b.t; });
        ex = property_expr(pts, {&KfPt::x, 0, "t"}, st);
        ey = property_expr(pts, {&KfPt::y, 0, "t"}, st);
        es = property_expr(pts, {&KfPt::scale, 1, "t"}, st);
        er = property_expr(pts, {&KfPt::rotate, 0, "t"}, st);
        eo = property_expr(pts, {&KfPt::opacity, 1, "T"}, st);
    }
    bool transformed = std::abs(scale - 1) > 0.001 || std::abs(rotate) > 0.01 || std::abs(x) > 0.001 ||
                       std::abs(y) > 0.001 || ex || ey || es || er;

    std::vector<std::string> chain;
    // The overlay's own frames start at its start on the output timeline.
    if (st > 0) chain.push_back("setpts=PTS+" + fixed(st, 3) + "/TB");
    if (o.crop) {
        auto margin = [](const std::optional<double>& v) { return std::clamp(v.value_or(0), 0.0, 45.0) / 100; };
        double l = margin(o.crop->l), t = margin(o.crop->t), r = margin(o.crop->r), b = margin(o.crop->b);
        if (l + t + r + b > 0.001)
            chain.push_back(fmt::format("format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='if(gte(X,W*{})*lte(X,W*{})*"
                                        "gte(Y,H*{})*lte(Y,H*{}),alpha(X,Y),0)'",
                                        fixed(l, 4), fixed(1 - r, 4), fixed(t, 4), fixed(1 - b, 4)));
    }
    if (es)
        chain.push_back(fmt::format("scale=eval=frame:w='trunc(iw*{0}*({1})/2)*2':h='trunc(ih*{0}*({1})/2)*2'",
                                    fixed(scale, 4), *es));
    else if (transformed)
        chain.push_back(fmt::format("scale=trunc(iw*{0}/2)*2:trunc(ih*{0}/2)*2", fixed(scale, 3)));
    std::string_view flip = o.flip ? trim(*o.flip) : std::string_view();
    if (flip == "h" || flip == "hv") chain.push_back("hflip");
    if (flip == "v" || flip == "hv") chain.push_back("vflip");
    // Turned corners stay transparent instead of black.
    if (er)
        chain.push_back(fmt::format("format=rgba,rotate='({}+({}))*PI/180':bilinear=0:fillcolor=black@0",
                                    fixed(rotate, 4), *er));
    else if (transformed && std::abs(rotate) > 0.01)
        chain.push_back(fmt::format("format=rgba,rotate={}*PI/180:bilinear=0:fillcolor=black@0", fixed(rotate, 3)));
    if (o.chroma)
        if (auto k = chroma_key_exprs(*o.chroma))
            chain.push_back(fmt::format("format=rgba,geq=r='{}':g='{}':b='{}':a='({})*alpha(X,Y)'", k->r, k->g, k->b,
                                        k->alpha));
    if (eo)
        chain.push_back(fmt::format("format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='alpha(X,Y)*({})*{}'", *eo,
                                    fixed(opacity, 4)));
    else if (opacity < 0.999)
        chain.push_back("format=rgba,colorchannelmixer=aa=" + fixed(opacity, 3));

    std::string input = fmt::format("[{}:v]", i + 1);
    std::string text;
    if (!chain.empty()) {
        std::string joined;
        for (auto& f : chain) joined += (joined.empty() ? "" : ",") + f;
        text += fmt::format("{}{}[ovs{}];", input, joined, i);
        input = fmt::format("[ovs{}]", i);
    }

    std::string pos;
    if (!ex && !ey) {
        pos = transformed ? fmt::format("(W-w)/2+W*{}/100:(H-h)/2+H*{}/100", fixed(x, 2), fixed(y, 2)) : "0:0";
    } else {
        std::string hx = ex ? fmt::format("'((W-w)/2+W*({}+({}))/100)'", fixed(x, 4), *ex)
                            : fmt::format("(W-w)/2+W*{}/100", fixed(x, 2));
        std::string hy = ey ? fmt::format("'((H-h)/2+H*({}+({}))/100)'", fixed(y, 4), *ey)
                            : fmt::format("(H-h)/2+H*{}/100", fixed(y, 2));
        pos = hx + ":" + hy;
    }
    std::string window = fmt::format("enable='between(t,{},{})'", fixed(st, 3), fixed(en, 3));
    std::string out = fmt::format("[ov{}]", i);
    auto mode = blend_mode(o.blendMode);
    if (!mode) {
        text += fmt::format("{}{}overlay={}:eof_action=pass:{}{};", g.video_label, input, pos, window, out);
    } else {
        // The overlay is placed on a transparent copy of the frame; the blend
        // of that layer over the picture is then laid on the picture through
        // the layer's own alpha, so uncovered pixels stay untouched.
        std::string m = filter_value(*mode);
        auto l = [&](const char* name) { return fmt::format("[ov{}{}]", name, i); };
        text += fmt::format("{}split=2{}{};", g.video_label, l("b"), l("c"));
        text += fmt::format("{}format=rgba,colorchannelmixer=aa=0{};", l("c"), l("k"));
        text += fmt::format("{}{}overlay={}:eof_action=pass:format=rgb:{},format=gbrap{};", l("k"), input, pos, window,
                            l("l"));
        text += fmt::format("{}split=2{}{};", l("b"), l("d"), l("e"));
        text += fmt::format("{}format=gbrap{};", l("e"), l("u"));
        text += fmt::format("{}{}blend=c0_mode={}:c1_mode={}:c2_mode={}:c3_mode=normal{};", l("l"), l("u"), m, m, m,
                            l("w"));
        text += fmt::format("{}{}overlay=0:0:{}{};", l("d"), l("w"), window, out);
    }
    g.text += text;
    g.video_label = out;
    return {};
}

}  // namespace vx::app::video
