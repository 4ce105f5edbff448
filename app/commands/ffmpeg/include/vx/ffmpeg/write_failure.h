// What ffmpeg's error output says about writing its output. ffmpeg can end
// with exit code 0 after its output could not be written ("Error writing
// trailer of out.mp4: No space left on device"), so a run that wrote a file
// is judged by this as well as by its exit code.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vx::app::ffmpeg {

struct WriteFailure {
    std::string line;       // ffmpeg's own line, trimmed
    bool no_space = false;  // the disk (or the user's quota) was full
};

// The first line of `err` that reports a failed write of an output (a full
// disk, a quota, a muxer's write or close error); none when writing went well.
std::optional<WriteFailure> output_write_failure(std::string_view err);

}  // namespace vx::app::ffmpeg
