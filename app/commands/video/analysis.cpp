// Frame analysis (histograms, waveform) and cover thumbnails with their
// SipHash-keyed cache.
#include "vx/video/analysis.h"

#include "vx/ffmpeg/ffmpeg_exe.h"
#include "vx/video/media_input.h"
#include "vx/video/messages.h"
#include "vx/video/specs.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

namespace fs = std::filesystem;

namespace vx::app::video {
namespace {
constexpr std::size_t kFrameBytes = 320 * 180 * 3;
constexpr auto kGrabLimit = std::chrono::seconds(120);

double effective_time(double t) { return t > 0 ? t : 0; }

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

Json counts(const auto& a) {
    Json j = Json::array();
    for (auto v : a) j.push_back(v);
    return j;
}
}  // namespace

std::uint64_t siphash13(std::string_view in) {
    std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                  v3 = 0x7465646279746573ULL;  // key (0, 0)
    auto round = [&] {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    };
    const std::size_t n = in.size();
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t m = 0;
        for (int k = 7; k >= 0; --k) m = (m << 8) | p[i + k];
        v3 ^= m;
        round();
        v0 ^= m;
    }
    std::uint64_t b = static_cast<std::uint64_t>(n) << 56;
    for (std::size_t k = 0; i + k < n; ++k) b |= static_cast<std::uint64_t>(p[i + k]) << (8 * k);
    v3 ^= b;
    round();
    v0 ^= b;
    v2 ^= 0xff;
    round(); round(); round();
    return v0 ^ v1 ^ v2 ^ v3;
}

Json color_sample_to_value(const ColorSample& s) {
    Json j = Json::object();
    j["r"] = counts(s.r);
    j["g"] = counts(s.g);
    j["b"] = counts(s.b);
    j["luma"] = counts(s.luma);
    j["wave"] = counts(s.wave);
    return j;
}

ColorSample analyze_rgb(std::string_view rgb) {
    ColorSample s;
    std::array<std::uint64_t, 64> sums{};
    const auto* p = reinterpret_cast<const unsigned char*>(rgb.data());
    const std::size_t pixels = rgb.size() / 3;
    for (std::size_t i = 0; i < pixels; ++i) {
        unsigned R = p[3 * i], G = p[3 * i + 1], B = p[3 * i + 2];
        ++s.r[R];
        ++s.g[G];
        ++s.b[B];
        double l = 0.587 * G + 0.299 * R;
        l = l + 0.114 * B;
        auto L = static_cast<unsigned>(std::min(255.0, std::round(l)));
        ++s.luma[L];
        sums[(i % 320) / 5] += L;
    }
    for (std::size_t k = 0; k < 64; ++k)
        s.wave[k] = static_cast<std::uint32_t>(std::llround(static_cast<double>(sums[k]) / 180.0));
    return s;
}

fs::path cover_path(std::string_view video, double time) {
    std::string key = fmt::format("{}|{}", video, fixed(effective_time(time), 3));
    key.push_back(static_cast<char>(0xFF));
    return video_output_dir() / "covers" / fmt::format("c_{:016x}.jpg", siphash13(key));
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
    if (r->out.size() < kFrameBytes) return std::unexpected(fmt::format(fmt::runtime(msg::kNoFrameAt), t));
    return analyze_rgb(r->out);
}

std::expected<std::string, std::string> cover_frame(const std::string& video, double time, const RunControl& control) {
    if (auto ok = require_input_file(video, msg::kVideoMissing); !ok) return std::unexpected(ok.error());
    const double t = effective_time(time);
    const fs::path out = cover_path(video, time);
    std::error_code ec;
    fs::create_directories(out.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format(fmt::runtime(msg::kCoverDirFailed), ec.message()));
    if (auto size = fs::file_size(out, ec); !ec && size > 1024) return out.string();
    RunOptions o = run_options(control, out);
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
    return color_sample_to_value(*s);
}
std::expected<Json, std::string> cover_frame(const std::string& video, double time) {
    auto p = video::cover_frame(video, time);
    if (!p) return std::unexpected(p.error());
    return Json(*p);
}
}  // namespace commands

}  // namespace vx::app::video
