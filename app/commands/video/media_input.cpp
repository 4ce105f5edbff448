// Input checks for media paths and the size / rate limits of the video tools.
#include "vx/video/media_input.h"

#include "vx/video/video_messages.h"

#include <fmt/format.h>

#include <cmath>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace vx::app::video {

// Decides whether a path may be given to ffmpeg as an input and brings sizes and rates into range.
// check_input_file sorts out URL-like text before touching the disk, and require_input_file words
// its answer for the user. A colon before any slash counts as a protocol, so "a:b.mp4" is refused
// while "./a:b.mp4" is not.
bool looks_like_url(std::string_view p) {
    if (p.find("://") != std::string_view::npos) return true;
    // "<scheme>:" with a scheme of letters, digits, "+", "-", "." (ffmpeg's
    // protocol test); also "subfile,,…:" style option prefixes.
    auto colon = p.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    auto head = p.substr(0, colon);
    if (head.find('/') != std::string_view::npos) return false;
    return true;
}

// stat follows symbolic links, so a link to a regular file passes.
std::expected<void, InputProblem> check_input_file(const fs::path& path) {
    const std::string text = path.string();
    struct stat st{};
    if (text.empty()) return std::unexpected(InputProblem::Missing);
    if (looks_like_url(text)) return std::unexpected(InputProblem::NotLocal);
    if (::stat(text.c_str(), &st) != 0) return std::unexpected(InputProblem::Missing);
    if (!S_ISREG(st.st_mode)) return std::unexpected(InputProblem::NotRegular);
    return {};
}

// The caller's template words only the missing case.
std::expected<void, std::string> require_input_file(const fs::path& path,
                                                    fmt::format_string<const std::string&> missing_template) {
    auto ok = check_input_file(path);
    if (ok) return {};
    const std::string text = path.string();
    switch (ok.error()) {
    case InputProblem::Missing:
        return std::unexpected(fmt::format(missing_template, text));
    case InputProblem::NotLocal:
        return std::unexpected(fmt::format(msg::kNotLocalFile, text));
    case InputProblem::NotRegular:
        return std::unexpected(fmt::format(msg::kNotRegularFile, text));
    }
    return {};
}

// Without "./" a name such as "-a.mp4" would be read as an option.
std::string path_arg(const fs::path& path) {
    std::string s = path.string();
    if (!s.empty() && s[0] == '-') return "./" + s;
    return s;
}

// Rounds to an even number first; both limits are even, so the result stays even (1081 gives
// 1082).
int clamp_dimension(double v) {
    if (!std::isfinite(v)) v = 16;
    long r = std::lround(v / 2.0) * 2;
    if (r < 16) r = 16;
    if (r > 7680) r = 7680;
    return static_cast<int>(r);
}

// NaN fails both comparisons and needs its own answer; infinity ends at 120.
double clamp_fps(double fps) {
    if (std::isnan(fps)) return 30.0;
    if (fps < 1.0) return 1.0;
    if (fps > 120.0) return 120.0;
    return fps;
}

}  // namespace vx::app::video
