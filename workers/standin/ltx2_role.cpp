// vexlume-ltx2-worker: the LTX-2 worker's line protocol. Session, init
// {"cmd":"init","model_dir"} first; "t2v" and "chain" write an H.264 MP4 of
// the requested size at "output" (frames at 24 fps; a chain lasts
// segments × (frames − motion_tail) frames) and answer {"output":<path>}.
// Control "fail":"no_output" answers the same but writes no file, as does an
// empty "output".
#include "standin.h"

#include <algorithm>

namespace fs = std::filesystem;

namespace vx::standin {

namespace {

uint64_t count_or(const vx::Json& job, const char* key, uint64_t fallback) {
    auto it = job.find(key);
    return it != job.end() && it->is_number_unsigned() ? it->get<uint64_t>() : fallback;
}

vx::Json ltx2_job(Context& ctx, const vx::Json& job) {
    const std::string cmd = job.value("cmd", std::string());
    if (cmd != "t2v" && cmd != "chain") return error_reply("未知命令: " + cmd);
    auto out = job.find("output");
    if (out == job.end() || !out->is_string()) return error_reply("缺少 output");
    const fs::path file = out->get<std::string>();
    if (file.empty()) return {{"output", ""}};  // claims a video it cannot have written
    const uint64_t width = count_or(job, "width", 1024), height = count_or(job, "height", 1536);
    uint64_t frames = std::max<uint64_t>(1, count_or(job, "frames", 121));
    if (cmd == "chain") {
        const uint64_t tail = std::min(count_or(job, "motion_tail", 17), frames - 1);
        frames = count_or(job, "segments", 1) * (frames - tail);
    }
    if (control_entry(ctx, cmd).value("fail", "") != "no_output") {
        std::error_code ec;
        if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
        const std::string size = std::to_string(width) + "x" + std::to_string(height);
        if (!run_tool({"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                       "testsrc2=size=" + size + ":rate=24", "-frames:v", std::to_string(frames), "-c:v", "libx264",
                       "-preset", "ultrafast", "-pix_fmt", "yuv420p", file.string()}))
            return error_reply("ffmpeg 生成视频失败");
    }
    return {{"output", file.string()}};
}

}  // namespace

void run_ltx2_role(Context& ctx) { run_session(ctx, {true, ltx2_job}); }

}  // namespace vx::standin
