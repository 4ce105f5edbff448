// The step requests of the speech, lip-sync and portrait sessions. Folder
// steps write "<port>.json" (the job and, where it matters, a length in
// seconds) into "out_dir" and answer {"output":{port: out_dir}}; the final
// steps write real media: speech a WAV at "output" (0.2 s per character of
// the text carried by the tokens or codes), lip-sync a test-pattern MP4 at
// "out" as long as the audio, portrait the still image for the driving
// length. Inputs named by path must exist.
#include "standin.h"

#include "vx/file.h"

#include <map>

namespace fs = std::filesystem;

namespace vx::standin {

namespace {

// The JSON an earlier step left in `dir` as `<port>.json`, or an empty object.
vx::Json step_file(const std::string& dir, std::string_view port) {
    // Without this check an empty dir would make the path just "<port>.json", looked up in the
    // working directory.
    if (dir.empty()) return vx::Json::object();
    auto bytes = vx::read_file(fs::path(dir) / (std::string(port) + ".json"));
    // A file that can't be read, is not valid JSON or holds something other than an object gives
    // the same empty object, so callers fall back to their defaults instead of failing.
    auto v = bytes ? vx::json::parse(*bytes) : std::expected<vx::Json, vx::json::ParseError>(vx::Json::object());
    return v && v->is_object() ? *v : vx::Json::object();
}

// The job is nested under "job", leaving the keys of `content` at the top level where later steps
// look them up. The reply names the folder, not the file; a later request passes that folder back
// and step_file adds the port's file name again.
vx::Json folder_step(const vx::Json& job, std::string_view port, vx::Json content) {
    const std::string dir = text_of(job, "out_dir");
    if (dir.empty()) return error_reply("缺少 out_dir");
    std::error_code ec;
    // The error code only keeps this call from throwing; the reply depends on the write below.
    fs::create_directories(dir, ec);
    content["job"] = job;
    if (!vx::write_file_atomic(fs::path(dir) / (std::string(port) + ".json"), vx::json::write(content)))
        return error_reply("写入失败: " + dir);
    return {{"output", {{std::string(port), dir}}}};
}

double seconds_in(const vx::Json& j, double fallback) {
    auto it = j.find("seconds");
    return it != j.end() && it->is_number() ? it->get<double>() : fallback;
}

vx::Json speech_step(const vx::Json& job, std::string_view cmd, bool indextts) {
    if (auto missing = missing_input(job, {"audio", "emo_audio", "ref_dir", "tokens_dir", "codes_dir"})) return *missing;
    // The port name selects both the file and the job key that leads to it: "codes" means
    // codes.json found through "codes_dir".
    const std::string_view tokens = indextts ? "codes" : "tokens";
    if (cmd == "op_ref_feat") return folder_step(job, "ref", {{"audio", text_of(job, "audio")}});
    if (cmd == "op_token_gen") {
        const std::string text = text_of(job, "text");
        // Also true for empty text, since find_first_not_of then finds nothing.
        if (text.find_first_not_of(" \t\r\n") == std::string::npos) return error_reply("文本为空");
        // Text of 10 characters gives 2.0 seconds. Spaces around it count too, because the text is
        // not trimmed.
        return folder_step(job, tokens, {{"text", text}, {"seconds", 0.2 * static_cast<double>(code_points(text))}});
    }
    if (cmd == "op_vocode") {
        const std::string out = text_of(job, "output");
        if (out.empty()) return error_reply("缺少 output");
        // The length comes from what op_token_gen stored, not from this job's text; with no stored
        // length the tone lasts 1 second.
        const double seconds = seconds_in(step_file(text_of(job, std::string(tokens) + "_dir"), tokens), 1.0);
        if (!write_speech_tone(out, seconds)) return error_reply("写入失败: " + out);
        return {{"output", {{"audio", out}}}};
    }
    return error_reply("未知命令: " + std::string(cmd));
}

bool test_pattern(const fs::path& out, double seconds) {
    std::error_code ec;
    if (out.has_parent_path()) fs::create_directories(out.parent_path(), ec);
    // The -t limit is what ends the video, as testsrc2 runs without end by itself. -nostdin keeps
    // ffmpeg from reading the session's request lines, and -y lets it replace an existing file.
    return run_tool({"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                     "testsrc2=size=64x48:rate=25", "-t", std::to_string(seconds), "-c:v", "libx264", "-preset",
                     "ultrafast", "-pix_fmt", "yuv420p", out.string()});
}

vx::Json video_reply(const fs::path& out, bool made) {
    if (!made) return error_reply("ffmpeg 生成视频失败");
    return {{"output", {{"video", out.string()}}}};
}

// The audio's length travels from features.json to faces.json and then sets the length of the
// final video.
vx::Json lip_step(const vx::Json& job, std::string_view cmd) {
    if (auto missing = missing_input(job, {"audio", "video", "features", "meta", "faces"})) return *missing;
    if (cmd == "op_audio_features")
        return folder_step(job, "features", {{"seconds", media_seconds(text_of(job, "audio")).value_or(1.0)}});
    if (cmd == "op_face_align") return folder_step(job, "meta", {{"video", text_of(job, "video")}});
    if (cmd == "op_denoise")
        return folder_step(job, "faces", {{"seconds", seconds_in(step_file(text_of(job, "features"), "features"), 1.0)}});
    if (cmd == "op_composite" || cmd == "op_restore") {
        const std::string out = text_of(job, "out");
        if (out.empty()) return error_reply("缺少 out");
        // The length in faces.json wins; the audio's own length is used when there is none, and 1
        // second when that can't be measured either.
        const double seconds = seconds_in(step_file(text_of(job, "faces"), "faces"),
                                          media_seconds(text_of(job, "audio")).value_or(1.0));
        return video_reply(out, test_pattern(out, seconds));
    }
    return error_reply("未知命令: " + std::string(cmd));
}

vx::Json portrait_step(const vx::Json& job, std::string_view cmd) {
    if (auto missing = missing_input(job, {"image", "video", "source", "driving", "frames"})) return *missing;
    if (cmd == "op_prepare") return folder_step(job, "source", {{"image", text_of(job, "image")}});
    if (cmd == "op_motion") {
        double seconds = media_seconds(text_of(job, "video")).value_or(1.0);
        // Zero or negative rates become 25, so the division below has a positive divisor.
        const int fps = job.value("fps", 25) > 0 ? job.value("fps", 25) : 25;
        // The cap can only shorten: a 10 second video with max_frames 50 at 25 fps gives 2
        // seconds. Zero or no max_frames leaves the length alone. The cast keeps fractions, so 30
        // frames give 1.2 seconds, not 1.
        if (const int frames = job.value("max_frames", 0); frames > 0)
            seconds = std::min(seconds, static_cast<double>(frames) / fps);
        return folder_step(job, "driving", {{"seconds", seconds}});
    }
    const vx::Json source = step_file(text_of(job, "source"), "source");
    // The image path is copied into frames.json, so op_pasteback can find it without the source
    // folder.
    if (cmd == "op_animate")
        return folder_step(job, "frames", {{"image", source.value("image", "")},
                                           {"seconds", seconds_in(step_file(text_of(job, "driving"), "driving"), 1.0)}});
    if (cmd == "op_pasteback") {
        const std::string out = text_of(job, "out");
        if (out.empty()) return error_reply("缺少 out");
        const vx::Json frames = step_file(text_of(job, "frames"), "frames");
        // The source's image is used only when frames.json has no "image" key.
        const std::string image = frames.value("image", source.value("image", ""));
        if (image.empty()) return error_reply("缺少源图");
        return video_reply(out, still_to_mp4(image, seconds_in(frames, 1.0), 25, out));
    }
    return error_reply("未知命令: " + std::string(cmd));
}

}  // namespace

// Any role not named here gets the lip-sync steps. A job without "cmd" yields an empty command,
// which matches no step and ends in the unknown-command reply unless the input check fails first.
vx::Json step_job(Context& ctx, const vx::Json& job) {
    const std::string cmd = job.value("cmd", std::string());
    if (ctx.role == "vexlume-cosyvoice3-worker" || ctx.role == "vexlume-indextts-worker")
        return speech_step(job, cmd, ctx.role == "vexlume-indextts-worker");
    if (ctx.role == "vexlume-liveportrait-worker") return portrait_step(job, cmd);
    return lip_step(job, cmd);
}

}  // namespace vx::standin
