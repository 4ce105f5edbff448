// One frame of a video at a time: colour histograms and a luma waveform of
// it (320x180 RGB), and small cached JPEG cover thumbnails in output/covers.
#pragma once

#include "vx/video/ffmpeg_run.h"
#include "vx/json.h"

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vx::app::video {

struct ColorSample {
    std::array<std::uint32_t, 256> r{}, g{}, b{}, luma{};
    std::array<std::uint32_t, 64> wave{};
};
Json color_sample_to_value(const ColorSample& s);

// Histograms and waveform of a 320x180 rgb24 frame.
ColorSample analyze_rgb(std::string_view rgb);

// SipHash-1-3 with a zero key (cache names).
std::uint64_t siphash13(std::string_view bytes);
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
