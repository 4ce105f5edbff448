// vexlume-h3-worker: the MiniMax H3 worker's line protocol. Session, init
// {"cmd":"init","model_dir","preset","keep"} first; "video.av.t2v", ".i2v"
// and ".ref2v" write an H.264 MP4 with stereo AAC audio at "out" (24 fps,
// `seconds` long, default 5; width × height, default 512 × 320) and answer
// {"output":{"video":out}}.
#include "standin.h"

#include <string>

namespace fs = std::filesystem;

namespace vx::standin {

namespace {

double number_or(const vx::Json& job, const char* key, double fallback) {
    auto it = job.find(key);
    return it != job.end() && it->is_number() && it->get<double>() > 0 ? it->get<double>() : fallback;
}

vx::Json h3_job(Context&, const vx::Json& job) {
    const std::string cmd = job.value("cmd", std::string());
    if (cmd.rfind("video.av.", 0) != 0) return error_reply("未知命令: " + cmd);
    if (auto missing = missing_input(job, {"image", "last_image"})) return *missing;
    auto out = job.find("out");
    if (out == job.end() || !out->is_string() || out->get<std::string>().empty()) return error_reply("缺少 out");
    const fs::path file = out->get<std::string>();
    const auto even = [](double v) { return std::to_string(static_cast<long>(v) / 2 * 2); };
    const std::string size = even(number_or(job, "width", 512)) + "x" + even(number_or(job, "height", 320));
    const std::string seconds = std::to_string(number_or(job, "seconds", 5));
    std::error_code ec;
    if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
    if (!run_tool({"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                   "testsrc2=size=" + size + ":rate=24", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                   "-t", seconds, "-ac", "2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                   "-c:a", "aac", file.string()}))
        return error_reply("ffmpeg 生成视频失败");
    return {{"output", {{"video", file.string()}}}};
}

}  // namespace

void run_h3_role(Context& ctx) { run_session(ctx, {true, h3_job}); }

}  // namespace vx::standin
