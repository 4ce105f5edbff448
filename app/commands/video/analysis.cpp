// Frame analysis (histograms, waveform) and cover thumbnails with their
// SipHash-keyed cache.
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
    if (auto size = fs::file_size(out, ec); !ec && size > 1024 && check_written_media(out, OutputStreams::Video))
        return out.string();
    RunOptions o = run_options(control, out, 0, OutputStreams::Video);
    o.time_limit = std::min<std::chrono::milliseconds>(o.time_limit, kGrabLimit);
    // Overlapping requests each write their own temp file; the rename is atomic.
    auto r = run_ffmpeg({ffmpeg::ffmpeg_command(), "-v", "error", "-y", "-ss", fixed(t, 3), "-i", path_arg(video),
                         "-frames:v", "1", "-vf", "scale=160:-2", "-q:v", "4", out.string()},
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
