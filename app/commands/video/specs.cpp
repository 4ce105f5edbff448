// Output paths, the shared failure texts and number formats of the video tools.
#include "vx/video/specs.h"

#include "vx/data_dirs.h"
#include "vx/video/video_messages.h"
#include "vx/paths.h"

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace vx::app::video {

// Nothing is created here: the folder is only named, and a caller that writes into it must make it
// first, for example with make_parent_dir.
fs::path video_output_dir() { return paths::data_home_dir() / "output"; }

namespace {
// Only the last component counts, so the dot in "clips.v2/take" is ignored. A name whose single
// dot comes first, such as ".mp4", has no extension.
bool has_extension(const fs::path& last) {
    std::string name = last.filename().string();
    if (name.empty() || name == "..") return false;
    auto dot = name.rfind('.');
    return dot != std::string::npos && dot != 0;
}
std::string part_name() { return fmt::format("timeline_part_{}.mp4", short_uuid()); }
}  // namespace

// The directory test comes first, so an existing folder named "clips.v2" gets a part file inside
// it instead of being taken for a file. A name without an extension is treated as a folder even if
// it does not exist yet.
fs::path temp_output_path(std::string_view out) {
    fs::path p{std::string(out)};
    std::error_code ec;
    if (!out.empty() && fs::is_directory(p, ec)) return p / part_name();
    if (has_extension(p)) {
        if (out.find('/') != std::string_view::npos || out.find('\\') != std::string_view::npos) return p;
        return video_output_dir() / p;
    }
    return p / part_name();
}

std::string ffmpeg_start_error(std::string_view system_error) {
    return fmt::format(msg::kStartFailed, system_error);
}

std::string run_error_text(const RunError& e, fmt::format_string<const std::string&> failed_template,
                           std::size_t tail_lines) {
    switch (e.kind) {
    case RunError::Kind::StartFailed: return ffmpeg_start_error(e.detail);
    case RunError::Kind::Cancelled: return std::string(msg::kCancelled);
    case RunError::Kind::TimedOut: return fmt::format(msg::kTimedOut, stderr_tail(e.err, 6));
    case RunError::Kind::OutputFailed: return fmt::format(msg::kOutputFailed, e.detail);
    case RunError::Kind::BadOutput: return fmt::format(failed_template, e.detail);
    case RunError::Kind::Failed: break;
    }
    // The cause first: ffmpeg's listing of its inputs and outputs is no reason.
    const std::string_view cause = stderr_cause(e.err);
    // A tail_lines of 0 means no limit: the whole cause goes into the text.
    const std::string err = tail_lines ? stderr_tail(cause, tail_lines) : std::string(cause);
    return fmt::format(failed_template, err);
}

std::string fixed(double v, int decimals) {
    std::string s = fmt::format("{:.{}f}", v, decimals);
    // With 3 decimals -0.0004 prints as "-0.000" and loses its sign, while "-0.001" holds a 1 and
    // keeps it.
    if (s.starts_with("-") && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);  // no "-0.000"
    return s;
}

std::expected<void, std::string> make_parent_dir(const fs::path& path) {
    // A bare file name has no parent to make, which counts as success.
    if (!path.has_parent_path()) return {};
    std::error_code ec;
    vx::paths::create_dirs(path.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    return {};
}

}  // namespace vx::app::video
