// vexlume-ltx2-worker: the LTX-2 worker's line protocol. Session, init
// {"cmd":"init","model_dir"} first; "t2v" and "chain" write an H.264 MP4 of
// the requested size (768 × 512 by default) at "output" (frames at 24 fps; a
// chain lasts segments × (frames − motion_tail) frames; "audio_file" muxed
// in) and answer {"output":<path>}. Control "fail":"no_output" answers the
// same but writes no file, as does an empty "output". The steps: op_denoise
// writes latents.json in "out_dir", op_decode writes frame_0001.png… and
// audio.wav in "out_dir" from a "bundle_dir" (the latents file or its
// folder), op_encode packs "frames_dir" (+ "audio") at "fps" into "output".
#include "standin.h"

#include "vx/file.h"

#include <algorithm>
#include <cstdio>

namespace fs = std::filesystem;

namespace vx::standin {

namespace {

uint64_t count_or(const vx::Json& job, const char* key, uint64_t fallback) {
    auto it = job.find(key);
    return it != job.end() && it->is_number_unsigned() ? it->get<uint64_t>() : fallback;
}

// op_denoise: the clip's size, length, seed and whether it had sound.
vx::Json denoise_step(const vx::Json& job) {
    if (auto missing = missing_input(job, {"source_image", "audio_file", "last_frame", "ref_frame"})) return *missing;
    const fs::path dir = text_of(job, "out_dir");
    if (dir.empty()) return error_reply("缺少 out_dir");
    const vx::Json latents = {{"width", count_or(job, "width", 768)}, {"height", count_or(job, "height", 512)},
                              {"frames", std::max<uint64_t>(1, count_or(job, "frames", 121))},
                              {"seed", count_or(job, "seed", 42)}, {"audio", job.contains("audio_file")}};
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!vx::write_file(dir / "latents.json", vx::json::write(latents) + "\n")) return error_reply("写入失败");
    return {{"output", {{"latents", (dir / "latents.json").string()}}}};
}

// op_decode: one PNG per frame and the clip's sound as 24 kHz mono.
vx::Json decode_step(const vx::Json& job) {
    fs::path bundle = text_of(job, "bundle_dir");
    if (fs::is_directory(bundle)) bundle /= "latents.json";
    auto text = vx::read_file(bundle);
    auto latents = vx::json::parse(text ? *text : std::string());
    if (!latents || !latents->is_object()) return error_reply("输入不存在: " + bundle.string());
    const fs::path dir = text_of(job, "out_dir");
    if (dir.empty()) return error_reply("缺少 out_dir");
    const uint64_t frames = count_or(*latents, "frames", 1);
    for (uint64_t k = 1; k <= frames; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "frame_%04llu.png", static_cast<unsigned long long>(k));
        if (!write_png(dir / name, static_cast<uint32_t>(count_or(*latents, "width", 768)),
                       static_cast<uint32_t>(count_or(*latents, "height", 512)), k))
            return error_reply("写入失败");
    }
    const fs::path wav = dir / "audio.wav";
    if (!run_tool({"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                   "sine=frequency=440:sample_rate=24000", "-t", std::to_string(static_cast<double>(frames) / 24),
                   "-ac", "1", "-c:a", "pcm_s16le", wav.string()}))
        return error_reply("ffmpeg 生成音频失败");
    return {{"output", {{"frames", dir.string()}, {"audio", wav.string()}}}};
}

// op_encode: the frames folder (and the sound) as H.264 (+ AAC).
vx::Json encode_step(const vx::Json& job) {
    const fs::path frames = text_of(job, "frames_dir"), out = text_of(job, "output");
    if (!fs::exists(frames / "frame_0001.png")) return error_reply("输入不存在: " + frames.string());
    if (auto missing = missing_input(job, {"audio"})) return *missing;
    if (out.empty()) return error_reply("缺少 output");
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-framerate",
                                     std::to_string(std::max<uint64_t>(1, count_or(job, "fps", 24))), "-i",
                                     (frames / "frame_%04d.png").string()};
    const std::string audio = text_of(job, "audio");
    if (!audio.empty()) argv.insert(argv.end(), {"-i", audio, "-c:a", "aac"});
    argv.insert(argv.end(), {"-vf", "scale=trunc(iw/2)*2:trunc(ih/2)*2", "-c:v", "libx264", "-preset", "ultrafast",
                             "-pix_fmt", "yuv420p", out.string()});
    if (!run_tool(argv)) return error_reply("ffmpeg 封装失败");
    return {{"output", {{"video", out.string()}}}};
}

vx::Json ltx2_job(Context& ctx, const vx::Json& job) {
    const std::string cmd = job.value("cmd", std::string());
    if (cmd == "op_denoise") return denoise_step(job);
    if (cmd == "op_decode") return decode_step(job);
    if (cmd == "op_encode") return encode_step(job);
    if (cmd != "t2v" && cmd != "chain") return error_reply("未知命令: " + cmd);
    if (auto missing = missing_input(job, {"source_image", "audio_file"})) return *missing;
    auto out = job.find("output");
    if (out == job.end() || !out->is_string()) return error_reply("缺少 output");
    const fs::path file = out->get<std::string>();
    if (file.empty()) return {{"output", ""}};  // claims a video it cannot have written
    const uint64_t width = count_or(job, "width", 768), height = count_or(job, "height", 512);
    uint64_t frames = std::max<uint64_t>(1, count_or(job, "frames", 121));
    if (cmd == "chain") {
        const uint64_t tail = std::min(count_or(job, "motion_tail", 17), frames - 1);
        frames = count_or(job, "segments", 1) * (frames - tail);
    }
    if (control_entry(ctx, cmd).value("fail", "") != "no_output") {
        std::error_code ec;
        if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
        const std::string size = std::to_string(width) + "x" + std::to_string(height);
        std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                                         "testsrc2=size=" + size + ":rate=24"};
        const std::string audio = text_of(job, "audio_file");
        if (!audio.empty()) argv.insert(argv.end(), {"-i", audio, "-c:a", "aac"});
        argv.insert(argv.end(), {"-frames:v", std::to_string(frames), "-c:v", "libx264", "-preset", "ultrafast",
                                 "-pix_fmt", "yuv420p", file.string()});
        if (!run_tool(argv))
            return error_reply("ffmpeg 生成视频失败");
    }
    return {{"output", file.string()}};
}

}  // namespace

void run_ltx2_role(Context& ctx) { run_session(ctx, {true, ltx2_job}); }

}  // namespace vx::standin
