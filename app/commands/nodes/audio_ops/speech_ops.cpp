// The speech card and the speech steps: the argument moves, the three roads
// of the card (worker session, trained IndexTTS weights between two session
// stops, the in-process engine for a trained CosyVoice3 voice, unloaded on
// every way out once loaded), the reference file of a trained IndexTTS voice,
// and the step jobs with their result folders.
#include "vx/flow/nodes/audio_ops.h"

#include "vx/ascii.h"
#include "vx/flow/nodes/audio_ops_messages.h"
#include "vx/flow/workers/node_args.h"
#include "vx/flow/workers/node_dispatch.h"
#include "vx/flow/workers/worker_session.h"
#include "vx/paths.h"
#include "vx/plugins/tts.h"
#include "vx/shell/trained_voice.h"
#include "vx/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace fs = std::filesystem;

namespace vx::app::flow::audio_ops {

namespace {

constexpr std::string_view kTtsPlugin = "plugin-tts";

bool gpu(const records::NodeType& type) { return type.device == records::NodeDevice::gpu; }

// Only "indextts" has a folder of its own here; any other worker name gets the CosyVoice3 folder.
fs::path model_dir_for(const RunContext& run, std::string_view worker) {
    if (worker == "indextts") return run.data_home / "models" / "index-tts" / "checkpoints_25";
    return run.data_home / "models" / "cosyvoice3";
}

// The model folder is the only part that differs between two of these messages, which is how a
// trained voice's weights reach the worker.
vx::Json init_for(const fs::path& model_dir) { return {{"cmd", "init"}, {"model_dir", model_dir.string()}}; }

// The name must already be in lower case, as ".WAV" would not match. Only the end counts, so
// "reference.wav.bak" is not audio.
bool audio_extension(std::string_view lowered_name) {
    constexpr std::array<std::string_view, 5> kAudio = {".wav", ".mp3", ".flac", ".m4a", ".ogg"};
    return std::ranges::any_of(kAudio, [&](std::string_view e) { return lowered_name.ends_with(e); });
}

// Unloads the engine when the road leaves, whichever way.
struct PluginUnload {
    // Held by reference, so the kernel must outlive this guard. The result of the unload is
    // dropped because a destructor has no way to return it.
    kernel::Kernel& kernel;
    ~PluginUnload() { (void)kernel.unload_plugin(kTtsPlugin); }
};

exec::NodeOutcome trained_indextts(vx::Json job, const fs::path& voice_dir, RunContext& run,
                                   const records::NodeType& type, const exec::NodeContext& ctx) {
    auto found = find_indextts_reference(voice_dir);
    if (!found) return std::unexpected(found.error());
    // Written after tts_op has moved the node's own ref_audio to this same key, so the job goes
    // out with the voice's recording.
    set_member(job, "reference_audio", found->second);
    // The node type is const and may name another worker. tts_worker_job takes both the session
    // and the artifact name from type.worker, so a copy with the right name is passed instead.
    records::NodeType copy = type;
    copy.worker = "indextts";
    // Both stops: the job must run on a session of the voice's own weights,
    // and the next IndexTTS node of the run on the base model again.
    stop_session(run, "indextts");
    // The result is held rather than returned at once, so the second stop also happens after a
    // failed job.
    auto result = tts_worker_job(std::move(job), found->first, run, copy, ctx);
    stop_session(run, "indextts");
    return result;
}

exec::NodeOutcome trained_cosyvoice3(const vx::Json& job, const std::string& voice, RunContext& run,
                                     const exec::NodeContext& ctx) {
    // Checked before anything is stopped or loaded, so a node without text leaves the running
    // sessions alone.
    auto text = job.find("text");
    if (text == job.end() || !text->is_string() ||
        vx::paths::trim_white_space(text->get_ref<const std::string&>()).empty())
        return std::unexpected(std::string(msg::kNoText));
    // The sessions are stopped before the load, so none of them runs beside the in-process engine.
    stop_all_sessions(run, kTtsPlugin);
    ctx.report(msg::kLoadingPlugin);
    if (auto loaded = run.kernel.ensure_plugin_loaded(kTtsPlugin); !loaded)
        return std::unexpected(fmt::format(msg::kPluginLoadFailed, loaded.error().display()));
    // Placed after the load check, so a failed load is not unloaded. It is declared before the
    // handle and the engine pointer; locals are destroyed in reverse order, so those are gone by
    // the time the plugin is unloaded.
    PluginUnload unload{run.kernel};
    auto handle = run.kernel.get_plugin(kTtsPlugin);
    if (!handle) return std::unexpected(std::string(msg::kPluginMissing));
    auto tts = handle->as<plugins::TtsPlugin>();
    if (!tts) return std::unexpected(std::string(msg::kPluginWrongKind));
    ctx.report(msg::kInferring);

    // The engine gets the text, the voice name and a fixed speed of 1.0. Other members of the job
    // are not passed on along this road.
    records::TTSRequest request;
    request.text = text->get<std::string>();
    request.voice = voice;
    request.speed = 1.0f;
    auto audio = tts->synthesize(std::move(request), ctx.stop);
    if (!audio) return std::unexpected(fmt::format(msg::kSynthFailed, audio.error().display()));
    // The engine writes to a path of its own choosing. The audio is copied to an artifact of the
    // run, and that copy is what the node returns.
    auto dest = node_artifact_path(run, "tts", "wav");
    if (!dest) return std::unexpected(dest.error());
    std::error_code ec;
    fs::copy_file(audio->audio_path, *dest, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(fmt::format(msg::kCopyFailed, ec.message()));
    return vx::Json{{"audio", dest->string()}};
}

struct Step {
    std::string_view name;
    std::string_view port;  // for the "cosyvoice3" worker; token_gen is "codes" on "indextts"
};
// Looked up by the part of the capability after the dot. The port is both the key read from the
// reply and the key of the node's output.
constexpr Step kSteps[] = {{"ref_feat", "ref"}, {"token_gen", "tokens"}, {"vocode", "audio"}};

}  // namespace

std::expected<std::pair<fs::path, std::string>, std::string> find_indextts_reference(const fs::path& voice_dir) {
    const fs::path onnx = voice_dir / "onnx_25";
    std::error_code ec;
    // symlink_status does not follow links, so a link named onnx_25 does not count as the folder.
    // If the status cannot be read, the result is not a directory either and the same message is
    // returned.
    if (!fs::is_directory(fs::symlink_status(onnx, ec)))
        return std::unexpected(fmt::format(msg::kNoOnnx, voice_dir.string()));
    // Pairs compare by the flag first, and false sorts before true, so audio files win; ties go by
    // name. With reference.txt, reference.wav and reference.mp3 the smallest pair is (false,
    // "reference.mp3").
    std::vector<std::pair<bool, std::string>> candidates;  // (not audio, name)
    fs::directory_iterator it(voice_dir, ec);
    // Opening and stepping both report through ec instead of throwing. An error ends the loop just
    // as the last entry does, so ec is checked after it to tell the two apart.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const std::string lowered = vx::ascii_lower(name);
        // The prefix is compared in lower case, but the name is stored as it is on disk, since the
        // path is built from it.
        if (lowered.size() >= 10 && lowered.starts_with("reference."))
            candidates.emplace_back(!audio_extension(lowered), name);
    }
    if (ec) return std::unexpected(fmt::format(msg::kVoiceDirUnreadable, ec.message()));
    if (candidates.empty()) return std::unexpected(fmt::format(msg::kNoReference, voice_dir.string()));
    const auto& best = *std::ranges::min_element(candidates);
    // The recording's path becomes text in a JSON job, so bytes that are not valid UTF-8 are
    // replaced. The folder stays a path.
    return std::pair{onnx, utf8::lossy((voice_dir / best.second).string())};
}

// Both worker roads of the card end here: the base model passes no folder, a trained IndexTTS
// voice passes its onnx_25. The output path is chosen on this side and sent in the job, but the
// node returns the path named in the reply.
exec::NodeOutcome tts_worker_job(vx::Json job, const std::optional<fs::path>& model_dir, RunContext& run,
                                 const records::NodeType& type, const exec::NodeContext& ctx) {
    set_member(job, "cmd", "tts");
    auto out = node_artifact_path(run, type.worker, "wav");
    if (!out) return std::unexpected(out.error());
    set_member(job, "output", out->string());
    const vx::Json init = init_for(model_dir ? *model_dir : model_dir_for(run, type.worker));
    auto reply = run_worker_task(run, type.worker, job, init, {}, ctx, gpu(type));
    if (!reply) return std::unexpected(reply.error());
    auto path = reply_output_path(*reply, {"path", "audio"});
    if (!path) return std::unexpected(std::string(msg::kNoAudioPath));
    return vx::Json{{"audio", *path}};
}

exec::NodeOutcome tts_op(RunContext& run, const records::NodeType& type, const vx::Json& args,
                         const exec::NodeContext& ctx) {
    vx::Json job = job_from_args(args, type.params);
    // Taken out and dropped, so the card's "model" value does not travel to the worker.
    take_member(job, "model");
    // The card and the worker use different names for the reference recording and its text. An
    // absent member stays absent and is not sent as null.
    if (auto ref = take_member(job, "ref_audio")) set_member(job, "reference_audio", std::move(*ref));
    if (auto ref = take_member(job, "ref_text")) set_member(job, "prompt_text", std::move(*ref));
    // The voice leaves the job on each road, since it only decides which road is taken. Without a
    // trained voice the job goes to the node type's own worker and base model.
    const auto value = take_member(job, "voice");
    const auto voice = named_trained_voice(value ? &*value : nullptr);
    if (!voice) return tts_worker_job(std::move(job), std::nullopt, run, type, ctx);
    // A trained voice was named, but no backend is known for its folder, so there is no road to
    // send it down.
    if (!voice->backend) return std::unexpected(fmt::format(msg::kVoiceMissing, voice->name, voice->dir.string()));
    if (*voice->backend == "indextts") return trained_indextts(std::move(job), voice->dir, run, type, ctx);
    return trained_cosyvoice3(job, voice->name, run, ctx);
}

exec::NodeOutcome speech_step_op(RunContext& run, const records::NodeType& type, const vx::Json& args,
                                 const exec::NodeContext& ctx) {
    const std::string& capability = type.capability;
    // Split at the first dot: "it.token_gen" gives worker "indextts", step "token_gen" and port
    // "codes", while "cv.token_gen" gives "cosyvoice3" and port "tokens".
    const auto dot = capability.find('.');
    if (dot == std::string::npos) return std::unexpected(fmt::format(msg::kBadStepName, capability));
    const std::string prefix = capability.substr(0, dot);
    if (prefix != "cv" && prefix != "it") return std::unexpected(fmt::format(msg::kUnknownBackend, prefix));
    const std::string worker = prefix == "cv" ? "cosyvoice3" : "indextts";
    const std::string_view name = std::string_view(capability).substr(dot + 1);
    const auto step = std::ranges::find(kSteps, name, &Step::name);
    if (step == std::end(kSteps)) return std::unexpected(fmt::format(msg::kUnknownStep, capability));
    const std::string_view port = step->name == "token_gen" && worker == "indextts" ? "codes" : step->port;

    vx::Json job = job_from_args(args, type.params);
    // The inputs arrive under the port names of earlier steps, and the worker reads them as
    // folders: "ref" becomes "ref_dir".
    for (std::string_view input : {"ref", "tokens", "codes"}) rename_member(job, input, fmt::format("{}_dir", input));
    // A negative seed such as -1 is removed, while 0 and 42 stay. The unsigned test comes before
    // the int64_t read, because an unsigned value above the signed range would otherwise turn
    // negative and be dropped.
    if (auto seed = job.find("seed");
        seed != job.end() && seed->is_number_integer() && !seed->is_number_unsigned() && seed->get<int64_t>() < 0)
        take_member(job, "seed");
    set_member(job, "cmd", fmt::format("op_{}", step->name));
    if (step->name == "vocode") {
        auto out = node_artifact_path(run, worker, "wav");
        if (!out) return std::unexpected(out.error());
        set_member(job, "output", out->string());
    } else {
        // vocode writes one wav file; the other steps get a folder named after worker and port,
        // such as "indextts_codes".
        auto dir = node_artifact_dir(run, fmt::format("{}_{}", worker, port));
        if (!dir) return std::unexpected(dir.error());
        set_member(job, "out_dir", dir->string());
    }
    auto reply = run_worker_task(run, worker, job, init_for(model_dir_for(run, worker)), {}, ctx, gpu(type));
    if (!reply) return std::unexpected(reply.error());
    auto path = reply_output_path(*reply, {port});
    if (!path) return std::unexpected(fmt::format(msg::kStepNoOutput, worker, capability, port));
    return vx::Json{{std::string(port), *path}};
}

void register_audio_operations() {
    register_node_operation(std::string(op::kTts), tts_op);
    register_node_operation(std::string(op::kSpeechStep), speech_step_op);
    register_node_operation(std::string(op::kTranscribe), transcribe_op);
    register_node_operation(std::string(op::kAsr), asr_op);
}

}  // namespace vx::app::flow::audio_ops
