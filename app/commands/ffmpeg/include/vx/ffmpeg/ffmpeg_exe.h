// Finding the ffmpeg and ffprobe programs and handing them to every caller:
// the explicit override (ffmpeg_path variable, or set_discovered_ffmpeg), the
// user's saved path, then a PATH search and the usual install folders. Nothing
// of the search is cached; each command built searches again.
#pragma once

#include "vx/process.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vx::app::ffmpeg {

// An explicit ffmpeg path for this process, used as it stands (not even
// checked to exist), like the "ffmpeg_path" variable; nothing clears it back
// but set_discovered_ffmpeg(std::nullopt).
void set_discovered_ffmpeg(std::optional<std::filesystem::path> path);
std::optional<std::filesystem::path> discovered_ffmpeg();

// The user's chosen path (the "ffmpeg_path" setting); setting it empties the
// probe cache (discovery.h).
void set_saved_ffmpeg_path(std::optional<std::filesystem::path> path);
std::optional<std::filesystem::path> saved_ffmpeg_path();

// The first executable regular file named `name` in a PATH folder.
std::optional<std::filesystem::path> find_in_path(std::string_view name);

// The ffmpeg program: "ffmpeg_path" variable (any letter case), the override
// above, the saved path when it exists, PATH, then the fixed install folders.
std::optional<std::filesystem::path> resolve_ffmpeg_path();
// ffprobe beside the resolved ffmpeg, else on PATH; none without an ffmpeg.
std::optional<std::filesystem::path> ffprobe_exe();

// The programs as argv[0] texts ("ffmpeg" / "ffprobe" when nothing is found).
std::string ffmpeg_command();
std::string ffprobe_command();

// A new, not yet started command for ffmpeg with no arguments (argv[0] only);
// stdin null, stdout and stderr piped.
vx::ProcessOptions ffmpeg_exe();

}  // namespace vx::app::ffmpeg
