// The one-shot runs of vexlume-latentsync-worker, vexlume-musetalk-worker and
// vexlume-liveportrait-worker: --run IN1 IN2 OUT [--option value ...] --work
// DIR. The run walks through the worker's phase names, rewriting
// DIR/progress.json atomically ({"progress":k/n,"phase"}), prints
// "step k/4" on stderr, then writes an H.264 MP4 at OUT and exits 0: the
// lip-sync workers a test pattern at --fps as long as the audio (IN2), the
// portrait worker the still image (IN1) as long as the driving video (or
// --max-frames). Control entry "run": the usual stderr, delay_ms and fail
// modes ("exit:N", "signal"), "no_output" (exit 0 without the file),
// "step_ms" between phases, and "hold" (wait for DIR/release before the
// video, so a test can look at a running task). Without --run the role is a
// session taking the step requests of step_roles.cpp.
#include "standin.h"

#include "vx/file.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

namespace fs = std::filesystem;

namespace vx::standin {

namespace {

struct RunArgs {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;
};

RunArgs parse_run_args(const std::vector<std::string>& args, std::size_t from) {
    RunArgs r;
    for (std::size_t i = from; i < args.size(); ++i) {
        if (args[i].rfind("--", 0) == 0 && i + 1 < args.size()) {
            r.options[args[i]] = args[i + 1];
            ++i;
        } else {
            r.positional.push_back(args[i]);
        }
    }
    return r;
}

struct FaceRole {
    std::vector<std::string> phases;
    bool portrait = false;  // animates the still image IN1
};

const FaceRole* face_role(std::string_view role) {
    static const std::map<std::string, FaceRole, std::less<>> kRoles = {
        {"vexlume-latentsync-worker",
         {{"init", "load_models", "decode_video", "decode_audio", "face_align", "audio_feat", "denoise", "restore",
           "encode", "done"},
          false}},
        {"vexlume-musetalk-worker",
         {{"init", "load_models", "decode_video", "decode_audio", "face_align", "infer", "encode", "done"}, false}},
        {"vexlume-liveportrait-worker",
         {{"init", "load_models", "prepare_source", "decode_video", "infer", "encode", "done"}, true}},
    };
    auto it = kRoles.find(role);
    return it == kRoles.end() ? nullptr : &it->second;
}

[[noreturn]] void face_run(Context& ctx, const FaceRole& role) {
    RunArgs a = parse_run_args(ctx.args, 1);
    const vx::Json entry = control_entry(ctx, "run");
    bool ignore = false;
    act_out(ctx, entry, ignore);
    if (a.positional.size() < 3) {
        std::fprintf(stderr, "用法: --run IN1 IN2 OUT [--option value ...] --work DIR\n");
        exit_recorded(ctx, 2);
    }
    const fs::path in1 = a.positional[0], in2 = a.positional[1], out = a.positional[2];
    for (const auto& in : {in1, in2}) {
        std::error_code ec;
        if (!fs::exists(in, ec)) {
            std::fprintf(stderr, "输入不存在: %s\n", in.c_str());
            exit_recorded(ctx, 2);
        }
    }
    const fs::path work = a.options.count("--work") ? fs::path(a.options["--work"]) : fs::path();
    const auto step_ms = std::chrono::milliseconds(entry.value("step_ms", 0));
    for (std::size_t k = 0; k < role.phases.size(); ++k) {
        const double progress = static_cast<double>(k + 1) / static_cast<double>(role.phases.size());
        if (!work.empty())
            (void)vx::write_file_atomic(work / "progress.json",
                                        vx::json::write(vx::Json{{"progress", progress}, {"phase", role.phases[k]}}));
        std::this_thread::sleep_for(step_ms);
    }
    for (int k = 1; k <= 4; ++k) std::fprintf(stderr, "step %d/4\n", k);
    std::fflush(stderr);
    if (entry.value("hold", false)) wait_for_file(work / "release");
    if (entry.value("fail", "") == "no_output") exit_recorded(ctx, 0);

    const int fps_arg = a.options.count("--fps") ? std::atoi(a.options["--fps"].c_str()) : 0;
    const int fps = fps_arg > 0 ? fps_arg : 25;
    bool made = false;
    if (role.portrait) {
        double seconds = media_seconds(in2).value_or(1.0);
        const int frames = a.options.count("--max-frames") ? std::atoi(a.options["--max-frames"].c_str()) : 0;
        if (frames > 0) seconds = std::min(seconds, static_cast<double>(frames) / fps);
        made = still_to_mp4(in1, seconds, fps, out);
    } else {
        std::error_code ec;
        if (out.has_parent_path()) fs::create_directories(out.parent_path(), ec);
        made = run_tool({"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                         "testsrc2=size=64x48:rate=" + std::to_string(fps), "-t",
                         std::to_string(media_seconds(in2).value_or(1.0)), "-c:v", "libx264", "-preset", "ultrafast",
                         "-pix_fmt", "yuv420p", out.string()});
    }
    if (!made) {
        std::fprintf(stderr, "ffmpeg 生成视频失败\n");
        exit_recorded(ctx, 1);
    }
    exit_recorded(ctx, 0);
}

}  // namespace

void run_face_role(Context& ctx) {
    const FaceRole* role = face_role(ctx.role);
    if (role && !ctx.args.empty() && ctx.args[0] == "--run") face_run(ctx, *role);
    run_session(ctx, {true, step_job});
}

}  // namespace vx::standin
