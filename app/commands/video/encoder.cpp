// Hardware encoder detection (once per process), the preference flag and the
// encoder argument rows.
#include "vx/video/encoder.h"

#include "vx/ffmpeg/ffmpeg_exe.h"
#include "vx/paths.h"
#include "vx/video/ffmpeg_run.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace vx::app::video {
namespace {
std::atomic<bool> g_prefer{true};
constexpr const char* kHardware[] = {"h264_nvenc", "h264_qsv", "h264_amf"};

RunOptions short_run() {
    RunOptions o;
    o.collect_stdout = true;
    o.time_limit = std::chrono::seconds(30);
    return o;
}
}  // namespace

EncoderStatus detect_hw_encoders() {
    EncoderStatus s;
    s.preferHardware = g_prefer.load();
    const std::string ff = ffmpeg::ffmpeg_command();
    auto ver = run_ffmpeg({ff, "-hide_banner", "-version"}, short_run());
    if (!ver) return s;
    s.found = true;
    std::string_view out = ver->out;
    s.version = std::string(paths::trim_white_space(out.substr(0, out.find('\n'))));
    std::string list;
    auto enc = run_ffmpeg({ff, "-hide_banner", "-encoders"}, short_run());
    if (enc) list = enc->out;
    for (const char* name : kHardware) {
        if (list.find(name) == std::string::npos) continue;
        RunOptions o;
        o.time_limit = std::chrono::seconds(30);
        auto t = run_ffmpeg({ff, "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                             "color=c=black:s=256x144:r=30:d=0.25", "-c:v", name, "-pix_fmt", "yuv420p", "-f",
                             "null", "-"},
                            o);
        if (t) s.candidates.push_back(name);
    }
    if (!s.candidates.empty()) {
        s.codec = s.candidates.front();
        s.hardware = true;
    }
    return s;
}

const EncoderStatus& encoder_status() {
    static const EncoderStatus status = detect_hw_encoders();  // thread-safe once
    return status;
}

void set_prefer_hardware_encoder(bool on) { g_prefer.store(on); }
bool prefer_hardware_encoder() { return g_prefer.load(); }

std::vector<std::string> encoder_args_for(const EncoderStatus& status, bool prefer, std::uint32_t quality) {
    const std::string q = std::to_string(std::clamp<std::uint32_t>(quality, 1, 51));
    if (status.hardware && prefer) {
        if (status.codec == "h264_nvenc") return {"-c:v", "h264_nvenc", "-preset", "p5", "-rc", "vbr", "-cq", q, "-b:v", "0"};
        if (status.codec == "h264_qsv") return {"-c:v", "h264_qsv", "-preset", "medium", "-global_quality", q};
        if (status.codec == "h264_amf") return {"-c:v", "h264_amf", "-rc", "cqp", "-qp_i", q, "-qp_p", q};
    }
    return {"-c:v", "libx264", "-preset", "medium", "-crf", q};
}

std::vector<std::string> video_encoder_args(std::uint32_t quality) {
    return encoder_args_for(encoder_status(), g_prefer.load(), quality);
}

namespace commands {
Json ffmpeg_status() {
    EncoderStatus s = encoder_status();
    s.preferHardware = g_prefer.load();
    return vx::to_json_value(s);
}
Json set_encoder_pref(bool hardware) {
    set_prefer_hardware_encoder(hardware);
    return Json(nullptr);
}
}  // namespace commands

}  // namespace vx::app::video
