// The subtitle step of the final render: the text goes to a file in the
// render's private folder (never into the graph), drawn by drawtext with
// expansion off, a font chosen through fontconfig that covers the text, and
// the colour, outline, box, position and entry animation of the subtitle.
// fontconfig is opened with the first subtitle (vx/shared_library.h).
#include "vx/file.h"
#include "vx/shared_library.h"
#include "vx/video/filter_escape.h"
#include "vx/video/render_graph.h"
#include "vx/video/video_messages.h"
#include "vx/video/transcode_numbers.h"
#include "vx/video/transcode_text.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace vx::app::video {
namespace {

// Font keys of the editor and the family fontconfig is asked for; the CJK
// family is the fallback and the set-up installs it.
constexpr std::string_view kFallbackFamily = "WenQuanYi Micro Hei";

// A fontconfig function called through the table below has to be in this list.
#define VX_FONTCONFIG_FUNCTIONS(X)                                                                  \
    X(FcInit) X(FcPatternCreate) X(FcPatternDestroy) X(FcPatternAddString) X(FcPatternAddCharSet)   \
    X(FcPatternGetString) X(FcPatternGetCharSet) X(FcCharSetCreate) X(FcCharSetDestroy)             \
    X(FcCharSetAddChar) X(FcCharSetIsSubset) X(FcConfigSubstitute) X(FcDefaultSubstitute) X(FcFontMatch)
VX_LIBRARY_API(Fontconfig, "libfontconfig.so.1", VX_FONTCONFIG_FUNCTIONS);

// Case and surrounding blanks do not matter in the key, and an unknown key gets the fallback
// family.
std::string_view family_of(std::string_view key) {
    std::string k = lower(trim(key));
    if (k == "simhei") return "SimHei";
    if (k == "simsun") return "SimSun";
    if (k == "simkai") return "KaiTi";
    if (k == "impact") return "Impact";
    if (k == "arial") return "Arial";
    return kFallbackFamily;
}

// Decodes UTF-8 into code points; invalid bytes are skipped.
std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // Takes the sequence length from the lead byte; 0 marks a byte that cannot start a
        // character.
        int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // A sequence cut off by the end of the text is skipped byte by byte, so the loop below
        // does not read past the end.
        if (n == 0 || i + n > s.size()) {
            ++i;
            continue;
        }
        // The mask keeps the payload bits of the lead byte, for example 0x0F for three bytes. E4
        // BD A0 gives 4, then 0x3D and 0x20, which combine to U+4F60.
        char32_t cp = n == 1 ? c : c & (0x7F >> n);
        for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += n;
    }
    return out;
}

// Returns the font file fontconfig picks for the family, or an empty string when that font lacks a
// character of the text. With no code points, coverage cannot fail and the nearest font is
// accepted.
std::string matched_file(const Fontconfig& fc, std::string_view family, const std::vector<char32_t>& cps) {
    FcPattern* pat = fc.FcPatternCreate();
    if (!pat) return {};
    fc.FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(std::string(family).c_str()));
    FcCharSet* cs = fc.FcCharSetCreate();
    // Spaces and control characters such as line breaks are left out, so a font is not rejected
    // for lacking them.
    for (char32_t cp : cps)
        if (cp > 0x20) fc.FcCharSetAddChar(cs, cp);
    fc.FcPatternAddCharSet(pat, FC_CHARSET, cs);
    // Both substitutions have to be applied before FcFontMatch, which expects a pattern completed
    // by them.
    fc.FcConfigSubstitute(nullptr, pat, FcMatchPattern);
    fc.FcDefaultSubstitute(pat);
    FcResult res = FcResultNoMatch;
    FcPattern* best = fc.FcFontMatch(nullptr, pat, &res);
    std::string file;
    if (best) {
        FcChar8* f = nullptr;
        FcCharSet* have = nullptr;
        bool covers = true;
        // FcFontMatch returns the closest font even if it does not cover the text, hence the
        // check. A font that reports no character set is taken as covering it.
        if (fc.FcPatternGetCharSet(best, FC_CHARSET, 0, &have) == FcResultMatch)
            covers = fc.FcCharSetIsSubset(cs, have) == FcTrue;
        // The string belongs to the matched pattern, so it is copied before that pattern is
        // destroyed.
        if (covers && fc.FcPatternGetString(best, FC_FILE, 0, &f) == FcResultMatch && f)
            file = reinterpret_cast<const char*>(f);
        fc.FcPatternDestroy(best);
    }
    fc.FcCharSetDestroy(cs);
    fc.FcPatternDestroy(pat);
    return file;
}

std::string round_text(double v) { return fmt::format("{}", static_cast<long long>(std::round(v))); }

}  // namespace

// Turns "#FFCC00" into "0xFFCC00" and a blank colour into white. Other text is only trimmed, which
// lets ffmpeg's colour names through; callers still have to escape the result for the graph.
std::string ffmpeg_color(std::string_view text) {
    std::string_view t = trim(text);
    if (t.empty()) return "0xFFFFFF";
    if (t.size() == 7 && t.front() == '#' &&
        std::all_of(t.begin() + 1, t.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        return "0x" + std::string(t.substr(1));
    return std::string(t);
}

// Tries the requested family, then the fallback for the same text, then the fallback without
// asking for coverage, so a text with rare characters still gets a font. The result is empty if
// fontconfig cannot be loaded or started, or if nothing matches.
std::string subtitle_font_file(std::string_view font_family, std::string_view text) {
    static std::mutex mu;  // fontconfig's default configuration is not thread-safe to build
    std::lock_guard lock(mu);
    const auto& fc = vx::library_api<Fontconfig>();
    if (!fc || !fc->FcInit()) return {};
    auto cps = code_points(text);
    std::string file = matched_file(*fc, family_of(font_family), cps);
    if (file.empty()) file = matched_file(*fc, kFallbackFamily, cps);
    if (file.empty()) file = matched_file(*fc, kFallbackFamily, {});
    return file;
}

// Adds one drawtext filter that reads the current video label and leaves "[v0]", "[v1]" and so on
// for the next step. The text file is written first, so a failed write leaves the graph as it was.
std::expected<void, std::string> subtitle_step(RenderGraph& g, const vx::records::SubSpec& s, size_t i,
                                               const std::filesystem::path& temp_dir) {
    auto file = temp_dir / fmt::format("sub_{}.txt", i);
    if (auto written = vx::write_file(file, s.text); !written)
        return std::unexpected(fmt::format(msg::kSubtitleWriteFailed, written.error().message()));
    g.temp_files.push_back(file);

    std::string colour = filter_value(ffmpeg_color(s.color));
    std::string pos = lower(trim(s.position));
    // These are drawtext expressions for y: 40 pixels from the top, centred, or 40 pixels above
    // the bottom edge for any other value.
    std::string base = pos == "top" ? "40" : pos == "center" ? "(h-text_h)/2" : "h-text_h-40";
    uint32_t size = std::max<uint32_t>(s.fontSize, 12);
    std::string out = fmt::format("[v{}]", i);

    // The width is rounded before it is tested, so 0.4 becomes 0 and draws no outline, while 2.6
    // becomes 3.
    double bw = std::round(std::clamp(s.strokeWidth, 0.0, 12.0));
    std::string outline;
    if (!trim(s.stroke).empty() && bw != 0)
        outline = fmt::format(":borderw={}:bordercolor={}", round_text(bw), filter_value(ffmpeg_color(s.stroke)));
    std::string box;
    if (!trim(s.bgColor).empty()) {
        // The padding ends up as a whole number from 0 to 60.
        double pad = s.bgPad > 60 ? 60 : std::round(std::max(s.bgPad, 0.0));
        box = fmt::format(":box=1:boxcolor={}@{}:boxborderw={}", filter_value(ffmpeg_color(s.bgColor)),
                          fixed(std::clamp(s.bgOpacity, 0.0, 1.0), 2), round_text(pad));
    }

    std::string anim = lower(trim(s.animation));
    std::string st = fixed(std::max(s.start, 0.0), 3);
    std::string alpha, xe = "(w-text_w)/2", ye = base;
    // clip() turns the time since the start into progress from 0 to 1. For a start of 2 seconds,
    // the text is half opaque at 2.25 and fully opaque from 2.5 on. An unknown animation leaves
    // alpha empty and the position fixed.
    if (anim == "fadein") {
        alpha = ":alpha='clip((t-" + st + ")/0.5,0,1)'";
    } else if (anim == "fadeup") {
        alpha = ":alpha='clip((t-" + st + ")/0.5,0,1)'";
        // The text begins 40 pixels below its place and rises as it appears; halfway through, 20
        // pixels remain.
        ye = base + "+(1-clip((t-" + st + ")/0.5,0,1))*40";
    } else if (anim == "fadeleft" || anim == "faderight") {
        alpha = ":alpha='clip((t-" + st + ")/0.6,0,1)'";
        // "fadeleft" starts 80 pixels to the left of the centred position and "faderight" 80
        // pixels to the right; both end centred after 0.6 seconds.
        xe = "(w-text_w)/2" + std::string(anim == "fadeleft" ? "-" : "+") + "(1-clip((t-" + st + ")/0.6,0,1))*80";
    }

    std::string font_file = subtitle_font_file(s.fontFamily, s.text);
    // Without a font file the option is left out entirely, and the choice of font falls to
    // drawtext.
    std::string font = font_file.empty() ? std::string() : "fontfile=" + filter_value(font_file) + ":";
    // The position, alpha and enable expressions are quoted because a bare comma, as in clip(),
    // would end the filter.
    g.text += fmt::format(
        "{}drawtext={}textfile={}:expansion=none:fontsize={}:fontcolor={}{}{}:x='{}':y='{}'{}:enable='between(t,{},{})'{};",
        g.video_label, font, filter_value(file.string()), size, colour, outline, box, xe, ye, alpha, shortest(s.start),
        shortest(s.end), out);
    g.video_label = out;
    return {};
}

}  // namespace vx::app::video
