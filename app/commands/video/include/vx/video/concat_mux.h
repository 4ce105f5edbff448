// Joining finished files end to end by stream copy (concat demuxer), putting
// an audio file's sound under a video, and black clips with silent sound.
#pragma once

#include "vx/video/ffmpeg_run.h"
#include "vx/json.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace vx::app::video {

// The concat demuxer list: "file '<absolute path>'\n" per part, quotes as
// '\''. Parts with control characters are refused (they would add directives).
std::expected<std::string, std::string> concat_list_text(const std::vector<std::string>& parts);

std::expected<std::string, std::string> concat_videos(const std::vector<std::string>& parts,
                                                      const std::optional<std::string>& out_name,
                                                      const RunControl& control = {});

std::vector<std::string> mux_audio_args(const std::string& video, const std::string& audio, const std::string& out);
std::expected<std::string, std::string> mux_audio(const std::string& video, const std::string& audio,
                                                  const std::optional<std::string>& out_name,
                                                  const RunControl& control = {});

struct BlackClip {
    double duration = 0;
    std::string output;
    std::uint32_t width = 0, height = 0, fps = 0;
    std::optional<std::uint32_t> crf;
    std::optional<std::string> audio_bitrate;
    std::optional<std::uint32_t> sample_rate;
};
// The ffmpeg arguments (without the program) for a clip written to `out`.
std::vector<std::string> black_clip_args(const BlackClip& c, const std::vector<std::string>& encoder,
                                         const std::string& out);
std::expected<std::string, std::string> make_black_clip(const BlackClip& c, const RunControl& control = {});

namespace commands {
std::expected<Json, std::string> concat_videos(const std::vector<std::string>& parts,
                                               const std::optional<std::string>& out_name);
std::expected<Json, std::string> mux_audio(const std::string& video, const std::string& audio,
                                           const std::optional<std::string>& out_name);
std::expected<Json, std::string> make_black_clip(const BlackClip& c);
}  // namespace commands

}  // namespace vx::app::video
