// What a media file holds (ffprobe's JSON), its duration, the waveform peaks
// of its sound and its preview proxy. Each call starts fresh processes and
// caches nothing but the proxy files themselves.
#pragma once

#include "vx/video/ffmpeg_run.h"
#include "vx/json.h"
#include "vx/records/reply_records.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vx::app::video {

using records::MediaInfo;

bool is_image_path(std::string_view path);
// "30000/1001" → 29.97…; unparsable numerator 0, denominator 1; ≤0 denominator gives 0.
double parse_frame_rate(std::string_view text);
MediaInfo parse_ffprobe_json(std::string_view path, const Json& doc);

// The probe of a file (body of probe_media).
std::expected<MediaInfo, std::string> probe_media(const std::string& path);
// Whether a file ffmpeg wrote checks out: ffprobe reads it and finds a
// stream of `expect`'s kind. The failure is the cause (msg::kOutputUnreadable
// and the like). Without ffprobe to run, every file passes.
std::expected<void, std::string> check_written_media(const std::filesystem::path& file, OutputStreams expect);

// Whether a cache entry still is what it stands for, never by "it exists and
// a stream was found": a regular file (looked at without blocking first, so a
// FIFO there is answered at once) within `max_bytes` that decodes to one
// picture of `width` and one of `heights`, without a word from the decoder;
// or a video whose packets run to `seconds` (its source's length: a file cut
// short after it was written still lists every stream, its packets end
// early). Without ffprobe to run, no entry is taken as good.
bool cached_picture_usable(const std::filesystem::path& entry, std::size_t max_bytes, std::uint32_t width,
                           std::span<const std::uint32_t> heights);
bool cached_video_usable(const std::filesystem::path& entry, double seconds);
// Duration in seconds: ffprobe's container duration, else the "Duration:"
// line of ffmpeg's banner (only a line that starts with it, never metadata).
std::expected<double, std::string> probe_duration_by_ffmpeg(const std::string& path);

// Measured stream lengths of one file (container duration where a stream has none).
struct StreamDurations {
    double video = 0;  // 0 when there is no video stream
    double audio = 0;  // 0 when there is no audio stream
    bool has_video = false;
    bool has_audio = false;
    double fps = 0;
    std::uint32_t width = 0, height = 0;
};
std::expected<StreamDurations, std::string> probe_stream_durations(const std::string& path);

// ---- audio peaks ----
struct PeaksRequest {
    std::string path;
    std::optional<double> start;
    std::optional<double> duration;
    std::optional<std::uint32_t> buckets;
};
std::vector<std::string> audio_peaks_args(const PeaksRequest& r);
// Loudest |sample| / 32768 per bucket over 16-bit mono samples.
std::vector<float> fold_peaks(std::string_view s16le, std::uint32_t buckets);
std::expected<std::vector<float>, std::string> audio_peaks(const PeaksRequest& r, const RunControl& control = {});

// ---- preview proxies ----
std::uint32_t proxy_width(std::optional<std::uint32_t> max_width);
std::filesystem::path proxy_path(const std::filesystem::path& input, std::uint32_t width);
std::vector<std::string> proxy_args(const std::string& input, std::uint32_t width, const std::string& out);
// Without the CPU gate (the body run inside it).
std::expected<std::string, std::string> build_preview_proxy(const std::string& input,
                                                            std::optional<std::uint32_t> max_width,
                                                            const RunControl& control = {});
// Through the CPU gate ("预览转码").
std::expected<std::string, std::string> ensure_video_proxy(const std::string& input,
                                                           std::optional<std::uint32_t> max_width,
                                                           const RunControl& control = {});

namespace commands {
std::expected<Json, std::string> probe_media(const std::string& path);
std::expected<Json, std::string> probe_video_duration(const std::string& path);
std::expected<Json, std::string> audio_peaks(const PeaksRequest& r);
std::expected<Json, std::string> ensure_video_proxy(const std::string& input, std::optional<std::uint32_t> max_width);
}  // namespace commands

}  // namespace vx::app::video
