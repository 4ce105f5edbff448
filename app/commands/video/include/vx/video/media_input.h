// Checks on media paths before they reach an ffmpeg command line, and the
// limits on picture sizes and rates. Inputs must be existing regular local
// files (a FIFO or device would hang ffmpeg), never URLs or protocol forms;
// a path is written so that ffmpeg can never read it as an option.
// Used by every video tool, the transcoding and final-render halves included.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vx::app::video {

enum class InputProblem { Missing, NotRegular, NotLocal };

// True for "http://…", "concat:…", "file:…", "pipe:1" and every other
// "<scheme>:" prefix ffmpeg would treat as a protocol.
bool looks_like_url(std::string_view path);

// Missing first (callers report it with their own "…不存在: {0}" text), then
// NotLocal, then NotRegular (links followed).
std::expected<void, InputProblem> check_input_file(const std::filesystem::path& path);

// check_input_file with the texts of messages.h; `missing_template` is the
// caller's own "{0}" text for a missing file (e.g. kVideoMissing).
std::expected<void, std::string> require_input_file(const std::filesystem::path& path,
                                                    fmt::format_string<const std::string&> missing_template);

// The argv form of a path: relative paths starting with "-" get "./" in
// front, so ffmpeg reads them as file names. Everything else is unchanged.
std::string path_arg(const std::filesystem::path& path);

// Width/height: rounded to an even number and clamped to 16..7680.
int clamp_dimension(double v);
// Frame rate: clamped to 1..120 (NaN gives 30).
double clamp_fps(double fps);

}  // namespace vx::app::video
