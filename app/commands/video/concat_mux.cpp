// concat_videos, mux_audio and make_black_clip. Outputs are written through
// run_ffmpeg (temp name, renamed on success); the concat list lives in a
// private 0700 folder beside the output and goes with it.
#include "vx/video/concat_mux.h"

#include "vx/ffmpeg/ffmpeg_exe.h"
#include "vx/file.h"
#include "vx/video/encoder.h"
#include "vx/video/media_input.h"
#include "vx/video/video_messages.h"
#include "vx/video/specs.h"

#include <fmt/format.h>


namespace fs = std::filesystem;

namespace vx::app::video {
namespace {
bool has_control_char(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

std::expected<fs::path, std::string> prepare_output(const fs::path& out) {
    if (auto ok = make_parent_dir(out); !ok) return std::unexpected(ok.error());
    return out;
}

std::uint32_t quality(std::optional<std::uint32_t> crf) { return crf ? std::min<std::uint32_t>(*crf, 51) : 20; }
}  // namespace

std::expected<std::string, std::string> concat_list_text(const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& p : parts) {
        if (has_control_char(p)) return std::unexpected(fmt::format(msg::kBadPathChar, p));
        std::error_code ec;
        fs::path abs = fs::absolute(p, ec);
        std::string s = ec ? p : abs.string();
        std::string quoted;
        for (char c : s) {
            if (c == '\'') quoted += "'\\''";
            else quoted.push_back(c);
        }
        text += fmt::format("file '{}'\n", quoted);
    }
    return text;
}

std::expected<std::string, std::string> concat_videos(const std::vector<std::string>& parts,
                                                      const std::optional<std::string>& out_name,
                                                      const RunControl& control) {
    if (parts.empty()) return std::unexpected(std::string(msg::kConcatNeedsOne));
    for (const auto& p : parts)
        if (auto ok = require_input_file(p, msg::kPartMissing); !ok) return std::unexpected(ok.error());
    auto list = concat_list_text(parts);
    if (!list) return std::unexpected(list.error());
    fs::path out = video_output_dir() / (out_name ? *out_name : fmt::format("timeline_{}.mp4", short_uuid()));
    if (auto ok = prepare_output(out); !ok) return std::unexpected(ok.error());
    auto dir = PrivateDir::create(out.has_parent_path() ? out.parent_path() : fs::path("."), ".vx-concat-");
    if (!dir) return std::unexpected(dir.error());
    fs::path list_path = dir->path() / "concat.txt";
    if (!vx::write_file(list_path, *list)) return std::unexpected(std::string("写入拼接列表失败"));
    auto r = run_ffmpeg({ffmpeg::ffmpeg_command(), "-y", "-f", "concat", "-safe", "0", "-i", list_path.string(), "-c",
                         "copy", out.string()},
                        run_options(control, out, 0, OutputStreams::Video));
    if (!r) return std::unexpected(run_error_text(r.error(), msg::kConcatFailed));
    return out.string();
}

std::vector<std::string> mux_audio_args(const std::string& video, const std::string& audio, const std::string& out) {
    // The picture of the first input and the sound of the second, always
    // (automatic selection would pick the video's own sound when it has one).
    return {"-y", "-i", path_arg(video), "-i", path_arg(audio), "-map", "0:v:0", "-map", "1:a:0", "-c:v", "copy",
            "-c:a", "aac", "-shortest", "-movflags", "+faststart", out};
}

std::expected<std::string, std::string> mux_audio(const std::string& video, const std::string& audio,
                                                  const std::optional<std::string>& out_name,
                                                  const RunControl& control) {
    if (auto ok = require_input_file(video, msg::kVideoMissing); !ok) return std::unexpected(ok.error());
    if (auto ok = require_input_file(audio, msg::kAudioMissing); !ok) return std::unexpected(ok.error());
    fs::path out = video_output_dir() / (out_name ? *out_name : fmt::format("final_{}.mp4", short_uuid()));
    if (auto ok = prepare_output(out); !ok) return std::unexpected(ok.error());
    auto argv = mux_audio_args(video, audio, out.string());
    argv.insert(argv.begin(), ffmpeg::ffmpeg_command());
    auto r = run_ffmpeg(std::move(argv), run_options(control, out, 0, OutputStreams::Video));
    if (!r) return std::unexpected(run_error_text(r.error(), msg::kMuxFailed));
    return out.string();
}

std::vector<std::string> black_clip_args(const BlackClip& c, const std::vector<std::string>& encoder,
                                         const std::string& out) {
    const int w = clamp_dimension(c.width), h = clamp_dimension(c.height);
    const int fps = static_cast<int>(clamp_fps(c.fps));
    const double d = c.duration >= 0.1 ? c.duration : 0.1;
    std::vector<std::string> a{"-y", "-f", "lavfi", "-i",
                               fmt::format("color=c=black:s={}x{}:r={}:d={}", w, h, fps, fixed(d, 3)),
                               "-f", "lavfi", "-i", "anullsrc=r=44100:cl=stereo"};
    a.insert(a.end(), encoder.begin(), encoder.end());
    a.insert(a.end(), {"-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a",
                       c.audio_bitrate ? *c.audio_bitrate : std::string(default_audio_bitrate())});
    if (c.sample_rate) a.insert(a.end(), {"-ar", std::to_string(*c.sample_rate)});
    a.insert(a.end(), {"-shortest", "-movflags", "+faststart", out});
    return a;
}

std::expected<std::string, std::string> make_black_clip(const BlackClip& c, const RunControl& control) {
    fs::path out = path_arg(temp_output_path(c.output));  // never read as an option
    if (auto ok = prepare_output(out); !ok) return std::unexpected(ok.error());
    auto argv = black_clip_args(c, video_encoder_args(quality(c.crf)), out.string());
    argv.insert(argv.begin(), ffmpeg::ffmpeg_command());
    auto r = run_ffmpeg(std::move(argv), run_options(control, out, c.duration, OutputStreams::Video));
    if (!r) return std::unexpected(run_error_text(r.error(), msg::kBlackFailed, 6));
    return out.string();
}

namespace commands {
std::expected<Json, std::string> concat_videos(const std::vector<std::string>& parts,
                                               const std::optional<std::string>& out_name) {
    auto r = video::concat_videos(parts, out_name);
    if (!r) return std::unexpected(r.error());
    return Json(*r);
}
std::expected<Json, std::string> mux_audio(const std::string& video, const std::string& audio,
                                           const std::optional<std::string>& out_name) {
    auto r = video::mux_audio(video, audio, out_name);
    if (!r) return std::unexpected(r.error());
    return Json(*r);
}
std::expected<Json, std::string> make_black_clip(const BlackClip& c) {
    auto r = video::make_black_clip(c);
    if (!r) return std::unexpected(r.error());
    return Json(*r);
}
}  // namespace commands

}  // namespace vx::app::video
