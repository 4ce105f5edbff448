// The ffmpeg program as the shell and the commands start it: the path that
// ffmpeg discovery settled on (the video tools set it once they have probed),
// else the bare name "ffmpeg", looked up on PATH when the command runs.
#pragma once

#include "vx/process.h"

#include <filesystem>
#include <optional>

namespace vx::app::ffmpeg {

// The path found by ffmpeg discovery; nothing clears it back to PATH look-up.
void set_discovered_ffmpeg(std::optional<std::filesystem::path> path);
std::optional<std::filesystem::path> discovered_ffmpeg();

// A new, not yet started command for ffmpeg with no arguments (argv[0] only);
// stdin null, stdout and stderr piped.
vx::ProcessOptions ffmpeg_exe();

}  // namespace vx::app::ffmpeg
