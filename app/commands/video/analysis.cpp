// Frame analysis (histograms, waveform) and cover thumbnails with their
// SipHash-keyed cache, whose entries are reused only while they decode to
// the size a cover of their source has.
#include "vx/video/analysis.h"

#include "vx/data_dirs.h"
#include "vx/ffmpeg/ffmpeg_exe.h"
#include "vx/video/media_input.h"
#include "vx/video/probe.h"
#include "vx/video/video_messages.h"
#include "vx/video/specs.h"
#include "vx/siphash.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

namespace fs = std::filesystem;

namespace vx::app::video {
namespace {
constexpr auto kGrabLimit = std::chrono::seconds(120);

double effective_time(double t) { return t > 0 ? t : 0; }

constexpr std::uint32_t kCoverWidth = 160;
// Far above a cover of kCoverWidth; what is larger is no cover of ours.
constexpr std::size_t kCoverBound = 4u << 20;

// The heights scale=160:-2 gives a frame of the source: its picture as
// stored, and turned a quarter (ffmpeg turns a rotated picture upright).
std::vector<std::uint32_t> cover_heights(const std::string& video) {
    std::vector<std::uint32_t> heights;
    auto d = probe_stream_durations(video);
    if (!d || d->width == 0 || d->height == 0) return heights;
    for (auto [w, h] : {std::pair{d->width, d->height}, std::pair{d->height, d->width}}) {
        const auto half = static_cast<std::uint32_t>(std::llround(double(kCoverWidth) * h / (2.0 * w)));
        heights.push_back(std::max<std::uint32_t>(half, 1) * 2);
    }
    return heights;
}
}  // namespace

fs::path cover_path(std::string_view video, double time) {
    std::string key = fmt::format("{}|{}", video, fixed(effective_time(time), 3));
    key.push_back(static_cast<char>(0xFF));
    return video_output_dir() / "covers" / fmt::format("c_{:016x}.jpg", vx::siphash_1_3(key));
}

std::expected<ColorSample, std::string> analyze_frame(const std::string& video, double time,
                                                      const RunControl& control) {
    if (auto ok = require_input_file(video, msg::kVideoMissing); !ok) return std::unexpected(ok.error());
    const double t = effective_time(time);
    RunOptions o = run_options(control, std::nullopt);
    o.collect_stdout = true;
    o.time_limit = std::min<std::chrono::milliseconds>(o.time_limit, kGrabLimit);
    auto r = run_ffmpeg({ffmpeg::ffmpeg_command(), "-v", "error", "-ss", fixed(t, 3), "-i", path_arg(video),
                         "-frames:v", "1", "-vf", "scale=320:180", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
                        o);
    if (!r) return std::unexpected(run_error_text(r.error(), msg::kGrabFailed));
    auto sample = records::color_sample_of_frame(
        std::span(reinterpret_cast<const std::uint8_t*>(r->out.data()), r->out.size()));
    if (!sample) return std::unexpected(fmt::format(msg::kNoFrameAt, t));
    return *sample;
}

std::expected<std::string, std::string> cover_frame(const std::string& video, double time, const RunControl& control) {
    if (auto ok = require_input_file(video, msg::kVideoMissing); !ok) return std::unexpected(ok.error());
    const double t = effective_time(time);
    const fs::path out = cover_path(video, time);
    std::error_code ec;
    vx::paths::create_dirs(out.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format(msg::kCoverDirFailed, ec.message()));
    // Reused only while it decodes to its size; anything else there (zeros,
    // a picture cut short, a FIFO) is removed and made again.
    if (fs::exists(fs::symlink_status(out, ec))) {
        if (cached_picture_usable(out, kCoverBound, kCoverWidth, cover_heights(video))) return out.string();
        fs::remove(out, ec);
    }
    RunOptions o = run_options(control, out, 0, OutputStreams::Video);
    o.time_limit = std::min<std::chrono::milliseconds>(o.time_limit, kGrabLimit);
    // Overlapping requests each write their own temp file; the rename is atomic.
    auto r = run_ffmpeg({ffmpeg::ffmpeg_command(), "-v", "error", "-y", "-ss", fixed(t, 3), "-i", path_arg(video),
                         "-frames:v", "1", "-vf", fmt::format("scale={}:-2", kCoverWidth), "-q:v", "4", out.string()},
                        o);
    if (!r) {
        // ffmpeg 5.1 exits 1 when nothing was muxed into the image file.
        if (r.error().kind == RunError::Kind::Failed && !fs::exists(out, ec) &&
            r.error().err.find("Output file is empty") != std::string::npos)
            return std::unexpected(std::string(msg::kCoverNoImage));
        return std::unexpected(run_error_text(r.error(), msg::kCoverFailed));
    }
    if (!fs::exists(out, ec)) return std::unexpected(std::string(msg::kCoverNoImage));
    return out.string();
}

namespace commands {
std::expected<Json, std::string> analyze_frame(const std::string& video, double time) {
    auto s = video::analyze_frame(video, time);
    if (!s) return std::unexpected(s.error());
    return vx::to_json_value(*s);
}
std::expected<Json, std::string> cover_frame(const std::string& video, double time) {
    auto p = video::cover_frame(video, time);
    if (!p) return std::unexpected(p.error());
    return Json(*p);
}
}  // namespace commands

}  // namespace vx::app::video
