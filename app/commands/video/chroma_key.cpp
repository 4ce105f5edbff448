// chroma_key_exprs: key colour, key direction weights, keyness and despill.
#include "vx/video/chroma_key.h"
#include "vx/ascii.h"

#include "vx/video/transcode_numbers.h"
#include "vx/video/transcode_text.h"

#include <algorithm>
#include <cmath>

namespace vx::app::video {
namespace {

// Turns a chroma key setting into ffmpeg geq expressions. key_colour resolves the setting to
// channel values from 0 to 1, and chroma_key_exprs derives weights that score how far a pixel
// leans towards that colour. The same score drives both the alpha and the spill removal. Either
// step gives nullopt when there is no usable key colour.
struct Rgb {
    double r, g, b;
};

std::optional<Rgb> key_colour(const vx::records::ChromaSpec& setting) {
    std::string key = lower(trim(setting.key));
    if (key == "green") return Rgb{0, 1, 0};
    if (key == "blue") return Rgb{0, 0, 1};
    if (key != "custom") return std::nullopt;
    std::string_view c = trim(setting.color ? std::string_view(*setting.color) : std::string_view("#00B140"));
    while (!c.empty() && c.front() == '#') c.remove_prefix(1);
    // Six digits only: a short form such as #0F0 gives nullopt.
    if (c.size() != 6) return std::nullopt;
    unsigned v = 0;
    for (char ch : c) {
        int d = vx::hex_value(ch);
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<unsigned>(d);
    }
    return Rgb{((v >> 16) & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0, (v & 0xFF) / 255.0};
}

}  // namespace

std::optional<ChromaExprs> chroma_key_exprs(const vx::records::ChromaSpec& setting) {
    auto k = key_colour(setting);
    if (!k) return std::nullopt;
    // A channel less the mean of the other two: green gives -0.5, 1, -0.5 and m = 1.
    double dr = k->r - (k->g + k->b) / 2;
    double dg = k->g - (k->r + k->b) / 2;
    double db = k->b - (k->r + k->g) / 2;
    double m = dr * k->r + dg * k->g + db * k->b;
    // For greys, black and white m is 0, and it is the divisor below.
    if (std::abs(m) < 0.0001) return std::nullopt;
    double wr = dr / m, wg = dg / m, wb = db / m;

    double thr = std::clamp(setting.threshold.value_or(0.15), 0.02, 0.95);
    double soft = std::max(setting.softness.value_or(0.06), 0.01);
    // Alpha falls from 1 to 0 across the softness: with the defaults, 1 at a score of 0.15 and 0
    // at 0.21.
    double gain = soft > 0.5 ? 2.0 : 1.0 / soft;

    std::string d = "(" + fixed(wr, 6) + "*r(X,Y)" + (wg < 0 ? "-" : "+") + fixed(std::abs(wg), 6) +
                    "*g(X,Y)" + (wb < 0 ? "-" : "+") + fixed(std::abs(wb), 6) + "*b(X,Y))/255";
    ChromaExprs out;
    out.alpha = "clip(1+" + fixed(gain, 6) + "*(" + fixed(thr, 6) + "-" + d + "),0,1)";
    double ds = std::clamp(setting.despill.value_or(0.6), 0.0, 1.0);
    auto channel = [&](const char* c, double kc) {
        // Full green scores 1, so at the default despill it loses 153 and 255 becomes 102.
        double e = kc * ds * 255;
        if (std::abs(e) < 0.0001) return std::string(c) + "(X,Y)";
        return std::string(c) + "(X,Y)-" + fixed(e, 6) + "*" + d;
    };
    out.r = channel("r", k->r);
    out.g = channel("g", k->g);
    out.b = channel("b", k->b);
    return out;
}

}  // namespace vx::app::video
