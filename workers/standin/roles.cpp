// The roles of the stand-in program, one per worker name it is installed
// under, each with the requests its callers send and the replies they
// expect. Later roles join the table in run_role and help_text.
#include "standin.h"

#include "vx/file.h"

#include <cstdio>
#include <cstdlib>
#include <map>

namespace fs = std::filesystem;

namespace vx::standin {

namespace {

// ---- vexlume-plugin-standin: a plugin's runtime command ----
// Any cmd: writes a small file at "out" when given; replies with the path,
// else with the job's "text" (or "ok").
vx::Json plugin_job(Context&, const vx::Json& job) {
    // Runs before anything is written, so a job that names a missing input leaves no file behind.
    // Keys are tried in the order listed and the first missing path becomes the reply; a key that
    // is absent, empty or not a string passes.
    if (auto missing = missing_input(job, {"input", "image", "audio", "video"})) return *missing;
    auto out = job.find("out");
    // An "out" that is not a string counts as not given, and the job falls through to the text
    // reply below.
    if (out != job.end() && out->is_string()) {
        const fs::path path = out->get<std::string>();
        std::error_code ec;
        // A bare name such as "a.json" has no parent, so there is nothing to create. The error
        // code is dropped because a directory that could not be made shows up as the failed write
        // on the next step.
        if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
        // The file's content is the job itself as one JSON line, so a reader of the file can see
        // which fields reached the worker.
        if (!vx::write_file(path, vx::json::write(job) + "\n")) return error_reply("写入失败: " + path.string());
        return {{"output", {{"out", path.string()}}}};
    }
    auto text = job.find("text");
    // The text reply uses the same "out" key as the path reply. {"text":"hi"} gives
    // {"output":{"out":"hi"}}, an empty text stays empty, and only a missing or non-string text
    // gives "ok".
    return {{"output", {{"out", text != job.end() && text->is_string() ? text->get<std::string>() : "ok"}}}};
}

}  // namespace

// Builds the text for one role name, matched exactly. A known name gets its own protocol line, any
// other name gets the whole table. main prints it on stdout for --help, run_role on stderr for a
// name it has no role for.
std::string help_text(std::string_view role) {
    // Built once, on the first call. std::less<> lets find take the string_view as it is, without
    // making a std::string, and the ordered map lists the roles by name. These keys only supply
    // help: run_role compares names by itself, so a new role has to be entered in both places.
    static const std::map<std::string, std::string, std::less<>> kHelp = {
        {"vexlume-plugin-standin",
         "session worker of a plugin runtime: JSON lines on stdin, any cmd; writes a small file at \"out\" "
         "and replies {\"output\":{\"out\":...}}"},
        {"vexlume-liveportrait-worker",
         "portrait-animation worker: session with init {model_dir} taking op_prepare / op_motion / op_animate "
         "(JSON in out_dir) and op_pasteback (MP4 at out), or one-shot "
         "--run IMG DRV OUT --fps N --max-frames N --work DIR writing an MP4 of the still image, "
         "DIR/progress.json through its phases"},
        {"vexlume-latentsync-worker",
         "LatentSync lip-sync worker: session with init_pipeline taking op_audio_features / op_face_align / "
         "op_denoise (JSON in out_dir) and op_restore (MP4 at out), or one-shot --run VIDEO AUDIO OUT --fps "
         "--steps --guidance --work DIR writing "
         "an MP4 as long as the audio, DIR/progress.json through its phases"},
        {"vexlume-musetalk-worker",
         "MuseTalk lip-sync worker: session with init taking op_audio_features / op_face_align / op_denoise "
         "(JSON in out_dir) and op_composite (MP4 at out), or one-shot --run VIDEO AUDIO OUT --fps ... "
         "--bbox-smooth --work DIR writing "
         "an MP4 as long as the audio, DIR/progress.json through its phases"},
        {"vexlume-cosyvoice3-worker",
         "CosyVoice3 worker: session, init {\"model_dir\"}; tts {text, prompt_text, reference_audio, output} "
         "writes a WAV (0.2 s per character) and replies {\"output\"}; op_ref_feat / op_token_gen write JSON in "
         "out_dir, op_vocode a WAV at output"},
        {"vexlume-indextts-worker",
         "IndexTTS worker: session, init {\"model_dir\"}; tts {text, ..., stream, output} prints "
         "{\"type\":\"chunk\",\"index\",\"total\"} lines, writes a WAV and replies {\"output\"}; the "
         "op_ref_feat / op_token_gen / op_vocode steps as CosyVoice3's, token_gen under \"codes\""},
        {"vexlume-flux-worker",
         "FLUX worker: session, init {\"cmd\":\"init\"}; t2i / i2i / portrait write PNGs of the requested size "
         "(the input's for i2i and portrait) in $VEXLUME_OUTPUT_DIR/flux and reply "
         "{\"outputs\":[{\"path\",\"width\",\"height\",\"seed\"}]}"},
        {"vexlume-sd15-worker",
         "SD1.5 worker: the FLUX worker's operator commands (op_text_encode, op_empty_latent, op_sample, op_decode, "
         "...): JSON intermediates and PNGs in $VEXLUME_OUTPUT_DIR, reply {\"output\":{<port>:path}}"},
        {"vexlume-qwen-worker",
         "Qwen-Image-Edit worker: session, init {\"model_dir\"}; image.edit writes a PNG at \"out\" (width x height, "
         "default the first image's) and replies {\"output\":{\"image\"}}"},
        {"vexlume-h3-worker",
         "MiniMax H3 worker: session, init {\"model_dir\",\"preset\",\"keep\"}; video.av.* write an MP4 with stereo "
         "audio at \"out\" (24 fps, seconds long, default 5) and reply {\"output\":{\"video\"}}"},
        {"vexlume-prompt-worker",
         "prompt worker: session, init {\"model_dir\"}; optimize {text, negative, seed, target}, render {slots, target} "
         "reply {\"output\":{\"text\",\"negative\",\"slots\"}} (optimize adds \"engine\":\"standin\"); storyboard "
         "{text, seed} replies first, last, first_edit, motion, negative, text"},
        {"vexlume-indextts-train-worker",
         "IndexTTS fine-tuning trainer: one-shot extract / train / export; train prints "
         "\"[train] epoch k/n loss=x\" lines and writes ckpt/lora_best.safetensors, export writes ONNX files"},
        {"train_lora",
         "LoRA trainer: one run --data D --out FILE --steps N --lr --size --seed printing \"loading FLUX model\", "
         "\"step k/N  loss x\" lines and \"saved LoRA to FILE\" on stdout, FILE written"},
        {"flow_train",
         "voice trainer: one run --data D --out VOICE_DIR --steps N --lr --seed --cond printing \"loading dataset\", "
         "\"step=k/N loss=x\" lines and \"training done\", VOICE_DIR/flow_decoder.safetensors written"},
        {"vexlume-transcribe-worker",
         "transcription worker: one-shot --model-dir D --punct-model P --audio WAV printing "
         "{\"output\":{\"text\",\"segments\"}}; --asr ... --out T writes the unpunctuated transcript to T, "
         "--punct --in T ... --out U the punctuated one; audio that is not RIFF/WAVE exits 2"},
        {"vexlume-ltx2-worker",
         "LTX-2 worker: session, init {\"model_dir\"}; t2v and chain write an MP4 of the requested size at "
         "\"output\" (24 fps; a chain lasts segments x (frames - motion_tail) frames) and reply {\"output\"}; "
         "op_denoise / op_decode / op_encode write latents, PNG frames + audio.wav, and an MP4"},
    };
    std::string out = std::string(role) +
                      ": a stand-in worker for tests. It runs no model; it speaks the worker's protocol and "
                      "writes test patterns of the requested size and length.\n";
    if (auto it = kHelp.find(role); it != kHelp.end()) {
        out += "Protocol: " + it->second + "\n";
    } else {
        out += "Roles (install this program under one of these names):\n";
        // Reached for a program name outside the table, such as a build's own file name, so the
        // listing shows which names would work.
        for (const auto& [name, what] : kHelp) out += "  " + name + ": " + what + "\n";
    }
    out += "Control: $VEXLUME_STANDIN_DIR/control.json; record: $VEXLUME_STANDIN_DIR/record/<name>.jsonl\n";
    return out;
}

// Picks the role by comparing ctx.role with each name. The ifs need no else or return because
// every function called here is [[noreturn]]: a match ends the process inside its role. A role
// function that came back would run on into the help text and exit with 2.
void run_role(Context& ctx) {
    // takes_init is false, so the first line is already a job for plugin_job, unless its cmd is
    // "init". The temporary SessionRole stays alive for the whole session, since run_session does
    // not return.
    if (ctx.role == "vexlume-plugin-standin") run_session(ctx, {false, plugin_job});
    // Two names share one entry point; ctx.role still holds the name the program was started
    // under, so the shared code can tell them apart. The trainer and face roles below work the
    // same way.
    if (ctx.role == "vexlume-flux-worker" || ctx.role == "vexlume-sd15-worker") run_flux_role(ctx);
    if (ctx.role == "vexlume-qwen-worker") run_qwen_role(ctx);
    if (ctx.role == "vexlume-h3-worker") run_h3_role(ctx);
    if (ctx.role == "vexlume-prompt-worker") run_prompt_role(ctx);
    if (ctx.role == "vexlume-ltx2-worker") run_ltx2_role(ctx);
    if (ctx.role == "vexlume-transcribe-worker") run_transcribe_role(ctx);
    if (ctx.role == "vexlume-indextts-train-worker") run_indextts_train_role(ctx);
    if (ctx.role == "train_lora" || ctx.role == "flow_train") run_trainer_role(ctx);
    if (ctx.role == "vexlume-cosyvoice3-worker") run_cosyvoice3_role(ctx);
    if (ctx.role == "vexlume-indextts-worker") run_indextts_role(ctx);
    if (ctx.role == "vexlume-latentsync-worker" || ctx.role == "vexlume-musetalk-worker" ||
        ctx.role == "vexlume-liveportrait-worker")
        run_face_role(ctx);
    // Goes to stderr, which keeps stdout free of text that a caller would try to read as a reply.
    // The exit is still recorded, so a wrongly named install leaves a start and an exit event with
    // code 2.
    std::fputs(help_text(ctx.role).c_str(), stderr);
    exit_recorded(ctx, 2);
}

}  // namespace vx::standin
