// The scan of ffmpeg's error output for failed writes of an output.
#include "vx/ffmpeg/write_failure.h"

#include "vx/paths.h"

#include <algorithm>
#include <span>

namespace vx::app::ffmpeg {
namespace {

// The system's texts for a full disk, as ffmpeg prints them (strerror).
constexpr std::string_view kNoSpace[] = {"No space left on device", "Disk quota exceeded"};
// ffmpeg's own lines when a muxer could not write or close its output.
constexpr std::string_view kWriteErrors[] = {"Error writing trailer", "Error closing file",
                                             "av_interleaved_write_frame():", "Error muxing a packet",
                                             "Error submitting a packet to the muxer"};

bool contains_any(std::string_view line, std::span<const std::string_view> texts) {
    return std::ranges::any_of(texts, [&](std::string_view t) { return line.find(t) != std::string_view::npos; });
}

}  // namespace

std::optional<WriteFailure> output_write_failure(std::string_view err) {
    std::optional<WriteFailure> found;
    while (!err.empty()) {
        const auto nl = err.find_first_of("\r\n");
        const std::string_view line = paths::trim_white_space(err.substr(0, nl));
        err = nl == std::string_view::npos ? std::string_view() : err.substr(nl + 1);
        if (contains_any(line, kNoSpace)) return WriteFailure{std::string(line), true};
        if (!found && contains_any(line, kWriteErrors)) found = WriteFailure{std::string(line), false};
    }
    return found;
}

}  // namespace vx::app::ffmpeg
