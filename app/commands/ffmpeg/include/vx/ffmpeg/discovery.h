// What ffmpeg discovery found, with both programs' versions (cached until the
// saved path changes), the start-up load of the saved path and the commands
// probe_ffmpeg and set_ffmpeg_path.
#pragma once

#include "vx/ffmpeg/ffmpeg_exe.h"
#include "vx/json.h"
#include "vx/kernel/kernel.h"
#include "vx/records/reply_records.h"

#include <chrono>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>

namespace vx::app::ffmpeg {

using records::FfmpegProbe;

// The version word of "<prefix><word> …" on the program's first line of
// "-version" output: prefix "ffmpeg version " or "ffprobe version ".
std::optional<std::string> read_version(const std::filesystem::path& program, std::string_view prefix);
std::optional<std::string> read_ffmpeg_version(const std::filesystem::path& program);

FfmpegProbe probe_ffmpeg_cached();
void invalidate_ffmpeg_probe();

// Start-up: the saved setting into the slot (only while it is still empty),
// then after `warm_up_delay` one probe to fill the cache. Blocks its thread.
void load_ffmpeg_setting(const kernel::Kernel& kernel,
                         std::chrono::milliseconds warm_up_delay = std::chrono::milliseconds(1200),
                         std::stop_token stop = {});

namespace commands {
Json probe_ffmpeg();
std::expected<Json, std::string> set_ffmpeg_path(const kernel::Kernel& kernel, const std::string& path);
}  // namespace commands

}  // namespace vx::app::ffmpeg
