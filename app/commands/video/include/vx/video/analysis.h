// One frame of a video at a time: colour histograms and a luma waveform of
// it (320x180 RGB), and small cached JPEG cover thumbnails in output/covers.
#pragma once

#include "vx/video/ffmpeg_run.h"
#include "vx/json.h"
#include "vx/records/reply_records.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vx::app::video {

using records::ColorSample;

// The cover cache file for a video and a time (not created).
std::filesystem::path cover_path(std::string_view video, double time);

std::expected<ColorSample, std::string> analyze_frame(const std::string& video, double time,
                                                      const RunControl& control = {});
std::expected<std::string, std::string> cover_frame(const std::string& video, double time,
                                                    const RunControl& control = {});

namespace commands {
std::expected<Json, std::string> analyze_frame(const std::string& video, double time);
std::expected<Json, std::string> cover_frame(const std::string& video, double time);
}  // namespace commands

}  // namespace vx::app::video
