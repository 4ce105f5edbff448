// Small pieces every video tool shares: where outputs go (the output folder,
// temp_output_path), the start-failure text and the default audio bitrate,
// the one mapping of a failed run to its message, and the number formats of
// filter and argument texts.
#pragma once

#include "vx/video/ffmpeg_run.h"

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace vx::app::video {

// <data home>/output (the shell's output folder; this library sits below the shell).
std::filesystem::path video_output_dir();

// The file to write for an output argument: a generated
// "timeline_part_<8 hex>.mp4" inside an existing folder or an argument
// without extension; an argument with a "/" kept as is; a bare file name put
// into the output folder.
std::filesystem::path temp_output_path(std::string_view out);

std::string ffmpeg_start_error(std::string_view system_error);
inline constexpr std::string_view default_audio_bitrate() { return "192k"; }

// The text of a failed run: start failure, watchdog, cancellation, or
// `failed_template` with the cause of an output that did not check out, or
// else with stderr from its cause on, past the listing of inputs and outputs
// (all of it, or its last `tail_lines` lines).
std::string run_error_text(const RunError& e, fmt::format_string<const std::string&> failed_template,
                           std::size_t tail_lines = 0);

// Fixed decimals ("{0:.3}" of the argument lists).
std::string fixed(double v, int decimals);

// Creates the parent folder of `path` (when it has one); the system's text on failure.
std::expected<void, std::string> make_parent_dir(const std::filesystem::path& path);

}  // namespace vx::app::video
