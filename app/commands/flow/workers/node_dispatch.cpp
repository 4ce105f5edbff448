// Node dispatch in its fixed order (loaders and preview, the artifacts folder,
// the training router, the speech and lip-sync cards, built-in worker or
// model family or plugin, the capability table), the registry of family
// operations behind it, and the plugin-node operation. The families
// themselves live above this library and are only reached by name.
#include "vx/flow/workers/node_dispatch.h"

#include "vx/data_layout.h"
#include "vx/catalog/path_params.h"
#include "vx/data_dirs.h"
#include "vx/flow/workers/node_args.h"
#include "vx/flow/workers/worker_session.h"
#include "vx/flow/workers/workers_messages.h"
#include "vx/models/families.h"
#include "vx/paths.h"
#include "vx/shell/output_dirs.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <map>
#include <shared_mutex>

namespace fs = std::filesystem;

namespace vx::app::flow {

namespace {

using records::NodeType;

// Decides what runs for a flow node and runs it. make_node_dispatch is the guarded entry: it hands
// an argument object to node_dispatch, whose branches answer in place, call a named operation from
// the registry, or send the job to a plugin's worker session. The functions that predict a node's
// worker, plugin or trainer run nothing but follow the same routing, so a change to the branch
// order has to be made in them too. Overrides and operations share one registry behind a
// reader-writer lock, and an override is consulted before other routing.
constexpr CapabilityRow kCapabilities[] = {
    {"latent.empty", op::kFluxOperator},      {"latent.encode", op::kFluxOperator},
    {"latent.sample", op::kFluxOperator},     {"latent.decode", op::kFluxOperator},
    {"latent.inpaint", op::kFluxOperator},    {"kontext.sample", op::kFluxOperator},
    {"cond.text_encode", op::kFluxOperator},  {"pulid.id_encode", op::kFluxOperator},
    {"pulid.sample", op::kFluxOperator},      {"redux.encode", op::kFluxOperator},
    {"image.upscale", op::kFluxOperator},     {"image.local_edit", op::kFluxOperator},
    {"image.crop", op::kFluxOperator},        {"image.paste", op::kFluxOperator},
    {"image.edit", op::kQwenEdit},
    {"image.sheet", op::kSheet},              {"image.cell", op::kSheet},
    {"mask.invert", op::kMask},               {"mask.dilate", op::kMask},
    {"mask.erode", op::kMask},                {"mask.bbox", op::kMask},
    {"mask.composite", op::kMask},
    {"text.optimize", op::kTextVideo},        {"image.optimize", op::kTextImage},
    {"edit.optimize", op::kTextImageEdit},    {"storyboard", op::kStoryboard},
    {"audio.transcribe", op::kTranscribe},    {"asr.transcribe", op::kAsr},
    {"asr.punctuate", op::kAsr},
    {"video.t2v", op::kLtx2Video},            {"video.chain", op::kLtx2Video},
    {"video.av.t2v", op::kH3Video},           {"video.av.i2v", op::kH3Video},
    {"video.av.ref2v", op::kH3Video},
    {"ltx.denoise", op::kLtxOperator},        {"ltx.decode", op::kLtxOperator},
    {"ltx.encode", op::kLtxOperator},
    {"tts.synthesize", op::kTts},
    {"cv.ref_feat", op::kSpeechStep},         {"cv.token_gen", op::kSpeechStep},
    {"cv.vocode", op::kSpeechStep},           {"it.ref_feat", op::kSpeechStep},
    {"it.token_gen", op::kSpeechStep},        {"it.vocode", op::kSpeechStep},
    {"video.lipsync", op::kLipsync},          {"video.lipsync_unet", op::kLipsync},
    {"lip.audio_features", op::kLipStep},     {"lip.face_align", op::kLipStep},
    {"lip.denoise", op::kLipStep},            {"lip.composite", op::kLipStep},
    {"ls.audio_features", op::kLipStep},      {"ls.face_align", op::kLipStep},
    {"ls.denoise", op::kLipStep},             {"ls.restore", op::kLipStep},
    {"video.face_drive", op::kFaceDrive},
    {"lp.prepare", op::kPortraitStep},        {"lp.motion", op::kPortraitStep},
    {"lp.animate", op::kPortraitStep},        {"lp.pasteback", op::kPortraitStep},
};

// A name listed here is routed by capability alone, so a plugin with the same name would not be
// reached. "train" and "voice" are absent because node_dispatch handles them before it consults
// this list.
constexpr std::string_view kBuiltinWorkers[] = {"h3",     "core",     "flux",       "sd15",       "ltx2",
                                                "qwen",   "mask",     "prompt",     "indextts",   "musetalk",
                                                "transcribe", "cosyvoice3", "latentsync", "liveportrait"};

// The key selects the row, the noun and title fill the error texts, and the port names the single
// output member: "core:image" answers {"image": path}.
struct Loader {
    std::string_view key, noun, title, port;
};
constexpr Loader kLoaders[] = {
    {"core:image", "图片", "加载图像", "image"},
    {"core:video", "视频", "加载视频", "video"},
    {"core:audio", "音频", "加载音频", "audio"},
};

constexpr std::string_view kPreviewKey = "core:preview";
constexpr std::string_view kSpeechCard = "tts:tts.synthesize";
constexpr std::string_view kLipsyncCard = "lipsync:video.lipsync";
// The training card whose dataset is cut by the transcription worker.
constexpr std::string_view kVoiceDataset = "train:dataset.voice";

// One lock guards both maps: operations are keyed by operation name, overrides by node-type key.
// The transparent comparator allows lookups by string_view without building a string.
struct Registry {
    std::shared_mutex mu;
    std::map<std::string, NodeOperation, std::less<>> operations;
    std::map<std::string, NodeOperation, std::less<>> overrides;
};
// Built on first use, so registering from another file's static initialiser does not depend on
// initialisation order.
Registry& registry() {
    static Registry r;
    return r;
}

// Returns a copy, so the operation runs after the lock is released: it may call or register others
// without deadlock, and removing it meanwhile does not destroy the running copy. An empty
// operation means there is no entry. The table must be one of the registry's own maps, since that
// is what the lock covers.
NodeOperation find_in(std::map<std::string, NodeOperation, std::less<>>& table, std::string_view name) {
    auto& r = registry();
    std::shared_lock lock(r.mu);
    auto it = table.find(name);
    return it == table.end() ? NodeOperation{} : it->second;
}

// Needs args to be an object, which make_node_dispatch ensures. The file is not opened; the path
// goes out exactly as written, since trimming serves only the blank test.
exec::NodeOutcome run_loader(const Loader& loader, const vx::Json& args) {
    auto path = args.find("path");
    if (path == args.end() || !path->is_string() ||
        vx::paths::trim_white_space(path->get_ref<const std::string&>()).empty())
        return std::unexpected(fmt::format(msg::kLoaderNoFile, loader.title, loader.noun));
    const std::string& text = path->get_ref<const std::string&>();
    // The error_code overload keeps a file system failure from throwing; it then reads as a
    // missing file, as a folder does.
    std::error_code ec;
    // A NUL would end the name early at the system call and name another file.
    if (text.find('\0') != std::string::npos || !fs::is_regular_file(fs::path(text), ec))
        return std::unexpected(fmt::format(msg::kLoaderMissing, loader.noun, text));
    return vx::Json{{std::string(loader.port), text}};
}

// Without a "value" the node succeeds with an empty object; a null value is passed on as null.
exec::NodeOutcome run_preview(const vx::Json& args) {
    vx::Json out = vx::Json::object();
    if (auto it = args.find("value"); it != args.end()) set_member(out, "out", *it);
    return out;
}

// The speech and lip-sync cards: the chosen engine, checked, becomes the
// worker of a copy of the node type.
exec::NodeOutcome run_card(RunContext& run, const NodeType& type, const vx::Json& args,
                           const exec::NodeContext& ctx) {
    const auto allowed = models::selectable_model_families(type.key);
    // Only a model given as text is checked against the list. An absent one, or one of another
    // type, is left to node_model_family to settle.
    if (auto m = args.find("model"); m != args.end() && m->is_string()) {
        const std::string& model = m->get_ref<const std::string&>();
        if (std::find(allowed.begin(), allowed.end(), model) == allowed.end())
            return std::unexpected(fmt::format(msg::kCardModelUnsupported, type.title, model));
    }
    auto family = models::node_model_family(type.key, args);
    if (!family) return std::unexpected(fmt::format(msg::kCardNoFamily, type.title));
    // The node type is shared and const, so the chosen family is written to a copy, where the
    // operation finds it as the worker.
    NodeType copy = type;
    copy.worker = std::string(*family);
    return call_node_operation(type.key == kLipsyncCard ? op::kLipsync : op::kTts, run, copy, args, ctx);
}

exec::NodeOutcome node_dispatch(RunContext& run, const NodeType& type, const vx::Json& args,
                                const exec::NodeContext& ctx) {
    // Comes before everything else, the artifacts folder included, so a forced operation cannot
    // rely on that folder having been created here.
    if (auto forced = find_in(registry().overrides, type.key)) return forced(run, type, args, ctx);
    for (const auto& loader : kLoaders)
        if (type.key == loader.key) return run_loader(loader, args);
    if (type.key == kPreviewKey) return run_preview(args);

    std::error_code ec;
    // Created only after the loaders and the preview have returned, since they write nothing; the
    // routes below can count on the folder.
    vx::paths::create_dirs(run.run_dir / "artifacts", ec);
    if (ec) return std::unexpected(fmt::format(msg::kArtifactDirFailed, ec.message()));

    // Must precede the built-in test: neither name is in kBuiltinWorkers, so these nodes would
    // otherwise be taken for an image family or a plugin.
    if (type.worker == "train" || type.worker == "voice") return call_node_operation(op::kTrain, run, type, args, ctx);
    if (type.key == kSpeechCard || type.key == kLipsyncCard) return run_card(run, type, args, ctx);

    const NodeType* routed = &type;
    // Declared outside the block because routed may point at it until the call at the end.
    NodeType family_copy;
    if (!is_builtin_worker(type.worker)) {
        auto family = models::image_model_family(type.key, args);
        // Neither built in nor resolved to an image family, so the node belongs to a plugin. It
        // goes with its original type and skips the capability table, which does not limit plugin
        // capabilities.
        if (!family) return plugin_node_op(run, type, args, ctx);
        family_copy = type;
        // Only the worker changes; the capability still picks the operation. An image node
        // resolved to family "sd15" with "latent.sample" thus reaches the flux operator with
        // worker "sd15".
        family_copy.worker = std::string(*family);
        routed = &family_copy;
    }
    auto operation = operation_for_capability(routed->capability);
    if (!operation) return std::unexpected(fmt::format(msg::kUnsupportedCapability, routed->capability));
    return call_node_operation(*operation, run, *routed, args, ctx);
}

// The worker an operation starts for a node routed to `worker`; none when
// it runs in this process.
std::optional<std::string_view> operation_worker(std::string_view operation, std::string_view worker) {
    if (operation == op::kSheet || operation == op::kMask) return std::nullopt;
    // Two workers share this operation: "sd15" keeps its own process, and any other name routed
    // here counts as "flux".
    if (operation == op::kFluxOperator) return worker == "sd15" ? "sd15" : "flux";
    if (operation == op::kQwenEdit) return "qwen";
    if (operation == op::kTextVideo || operation == op::kTextImage || operation == op::kTextImageEdit ||
        operation == op::kStoryboard)
        return "prompt";
    if (operation == op::kTranscribe || operation == op::kAsr) return "transcribe";
    if (operation == op::kLtx2Video || operation == op::kLtxOperator) return "ltx2";
    if (operation == op::kH3Video) return "h3";
    if (operation == op::kFaceDrive || operation == op::kPortraitStep) return "liveportrait";
    return worker;  // speech and lip-sync steps and cards: the family's own worker
}

}  // namespace

// Predicts the built-in worker a node would start, without running it. None covers several cases:
// an override, a node answered in this process, a plugin, an unsettled family or an unknown
// capability. A caller therefore cannot read none as proof that no process will start.
std::optional<std::string> node_worker(const NodeType& type, const vx::OrderedMap<vx::Json>& params) {
    if (find_in(registry().overrides, type.key)) return std::nullopt;
    if (type.key == kPreviewKey) return std::nullopt;
    for (const auto& loader : kLoaders)
        if (type.key == loader.key) return std::nullopt;
    if (type.worker == "train" || type.worker == "voice") {
        // Of the nodes sent to the training router, only this one is given a worker here; the
        // trainers have their own lookup in node_trainer.
        if (type.key == kVoiceDataset) return "transcribe";
        return std::nullopt;
    }
    std::string_view worker = type.worker;
    if (type.key == kSpeechCard || type.key == kLipsyncCard) {
        if (type.key == kSpeechCard) {
            // A trained voice is looked up only when the node runs.
            const vx::Json* voice = params.get("voice");
            // A non-blank voice leaves the engine open, so no worker is predicted; a blank or
            // missing one falls through to the model choice.
            if (voice && voice->is_string() && !vx::paths::trim_white_space(voice->get_ref<const std::string&>()).empty())
                return std::nullopt;
        }
        auto family = models::node_model_family(type.key, params);
        if (!family) return std::nullopt;
        worker = *family;
    } else if (!is_builtin_worker(type.worker)) {
        auto family = models::image_model_family(type.key, params);
        if (!family) return std::nullopt;
        worker = *family;
    }
    // The original type is enough, since routing replaces only the worker. For example, worker
    // "core" with "video.t2v" gives the video operation and then "ltx2", while "mask.invert" gives
    // none because masks run in this process.
    auto operation = operation_for_capability(type.capability);
    if (!operation) return std::nullopt;
    auto started = operation_worker(*operation, worker);
    if (!started) return std::nullopt;
    return std::string(*started);
}

namespace {

// As node_dispatch routes: the cards and the training router go before the plugins.
template <class Params>
std::optional<std::string> plugin_worker_of(const NodeType& type, const Params& params) {
    // An override takes the node away from its plugin, so no plugin worker is reported even when
    // the type names one.
    if (find_in(registry().overrides, type.key)) return std::nullopt;
    if (type.worker == "train" || type.worker == "voice" || type.key == kSpeechCard || type.key == kLipsyncCard)
        return std::nullopt;
    // The same two tests that node_dispatch makes before it calls plugin_node_op; what passes both
    // is a plugin, and its worker name is the type's own.
    if (is_builtin_worker(type.worker) || models::image_model_family(type.key, params)) return std::nullopt;
    return type.worker;
}

// The member of a plugin node's job that names the place its worker writes.
constexpr const char* kPluginOut = "out";

}  // namespace

std::optional<std::string> node_plugin_worker(const NodeType& type, const vx::OrderedMap<vx::Json>& params) {
    return plugin_worker_of(type, params);
}

// Gives the raw "out" text of a plugin node so that it can be checked before the run; it is not
// resolved against any folder here. None when the node is not a plugin's, or when "out" is absent
// or not text.
std::optional<std::string> plugin_written_place(const NodeType& type, const vx::Json& inputs) {
    if (!inputs.is_object() || !plugin_worker_of(type, inputs)) return std::nullopt;
    auto it = inputs.find(kPluginOut);
    if (it == inputs.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Matches the full node-type key, so other training nodes give none. The first two programs are
// located as trainers, the last one as a built-in worker. The path is only computed; whether a
// file exists there is not tested here.
std::optional<TrainerProgram> node_trainer(const NodeType& type, const fs::path& data_home) {
    if (find_in(registry().overrides, type.key)) return std::nullopt;
    if (type.key == "train:lora.train") return TrainerProgram{"train_lora", trainer_exe_path(data_home, "train_lora")};
    if (type.key == "train:voice.train") return TrainerProgram{"flow_train", trainer_exe_path(data_home, "flow_train")};
    if (type.key == "train:indextts.train")
        return TrainerProgram{"indextts-train", builtin_worker_exe(data_home, "indextts-train")};
    return std::nullopt;
}

// The span views a constant array with static lifetime, so it may be kept.
std::span<const CapabilityRow> capability_table() { return kCapabilities; }

// Exact match, first row wins: a second row for the same capability would have no effect.
std::optional<std::string_view> operation_for_capability(std::string_view capability) {
    for (const auto& row : kCapabilities)
        if (row.capability == capability) return row.operation;
    return std::nullopt;
}

bool is_builtin_worker(std::string_view worker) {
    return std::find(std::begin(kBuiltinWorkers), std::end(kBuiltinWorkers), worker) != std::end(kBuiltinWorkers);
}

// Registering a name again replaces the earlier operation; calls already running finish on the
// copy they took.
void register_node_operation(std::string name, NodeOperation operation) {
    auto& r = registry();
    std::unique_lock lock(r.mu);
    r.operations.insert_or_assign(std::move(name), std::move(operation));
}

// An unknown name is ignored, so removing twice is harmless.
void unregister_node_operation(std::string_view name) {
    auto& r = registry();
    std::unique_lock lock(r.mu);
    if (auto it = r.operations.find(name); it != r.operations.end()) r.operations.erase(it);
}

// The answer holds only for the moment of the lookup: the lock is released before it is returned.
bool node_operation_registered(std::string_view name) { return static_cast<bool>(find_in(registry().operations, name)); }

// An operation nobody has registered is an ordinary node error, and its text names the node type
// rather than the operation. Lookup happens on each call, so a later registration takes effect at
// once.
exec::NodeOutcome call_node_operation(std::string_view name, RunContext& run, const NodeType& type,
                                      const vx::Json& args, const exec::NodeContext& ctx) {
    auto operation = find_in(registry().operations, name);
    if (!operation) return std::unexpected(fmt::format(msg::kNodeNotAvailable, type.key));
    return operation(run, type, args, ctx);
}

// Keyed by the full node-type key; a second call replaces the first. The lookups test the stored
// operation for emptiness, so storing an empty one counts as having no override.
void override_node_type(std::string key, NodeOperation operation) {
    auto& r = registry();
    std::unique_lock lock(r.mu);
    r.overrides.insert_or_assign(std::move(key), std::move(operation));
}

// Normal routing resumes with the next lookup; a key without an override is ignored.
void clear_node_type_override(std::string_view key) {
    auto& r = registry();
    std::unique_lock lock(r.mu);
    if (auto it = r.overrides.find(key); it != r.overrides.end()) r.overrides.erase(it);
}

exec::NodeOutcome make_node_dispatch(RunContext& run, const NodeType& type, const vx::Json& args,
                                     const exec::NodeContext& ctx) {
    // Static so that the reference below stays valid. Arguments that are not an object, null
    // included, are read as having no members, which lets the branches call find directly.
    static const vx::Json kNoArgs = vx::Json::object();
    const vx::Json& object = args.is_object() ? args : kNoArgs;
    // Turns anything thrown by an operation into this node's error, so it does not escape to the
    // caller. A standard exception keeps its own text; anything else gets a general message with
    // the node-type key.
    try {
        return node_dispatch(run, type, object, ctx);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    } catch (...) {
        return std::unexpected(fmt::format(msg::kNodeAborted, type.key));
    }
}

// True just for the nodes that node_dispatch answers itself before creating the artifacts folder.
// An overridden type is not inline, because its operation may do anything.
bool node_runs_inline(const NodeType& type) {
    if (find_in(registry().overrides, type.key)) return false;
    if (type.key == kPreviewKey) return true;
    return std::any_of(std::begin(kLoaders), std::end(kLoaders), [&](const Loader& l) { return type.key == l.key; });
}

exec::NodeOutcome plugin_node_op(RunContext& run, const NodeType& type, const vx::Json& args,
                                 const exec::NodeContext& ctx) {
    // A plugin's worker runs in the plugin's folder: a remote caller's
    // relative texts, checked below the data home, reach it as the absolute
    // paths that were checked. The place it writes, "out", however the
    // plugin declares it, was checked with the node's other written places
    // (plugin_written_place) before the node ran.
    vx::Json job = run.reach ? catalog::anchor_nested_texts(type, args, run.data_home) : args;
    schema_numbers_as_floats(job, type.params);
    // Set after the arguments are copied, so a "cmd" among them is overwritten and the worker
    // receives the node's capability.
    set_member(job, "cmd", type.capability);
    if (!job.contains(kPluginOut)) {
        // Without an "out" from the caller the node gets an artifact path with the extension
        // "bin"; if none can be made, the job goes out without the member.
        if (auto out = node_artifact_path(run, type.worker, "bin")) set_member(job, kPluginOut, out->string());
    } else if (run.reach && job[kPluginOut].is_string()) {
        // Resolved explicitly because the plugin's schema may not declare "out" as a path, in
        // which case anchoring the declared texts would not cover it.
        set_member(job, kPluginOut, vx::paths::in_data_home(job[kPluginOut].get<std::string>()).string());
    }
    // The call below names no variables to match, so the whole environment decides whether a
    // running session is reused. Both values depend on the run and not on the node, so later nodes
    // of the same plugin keep its session.
    const EnvPairs env = {{"VEXLUME_MODELS_DIR", layout::path_in(run.data_home, layout::Place::models).string()},
                          {"VEXLUME_OUTPUT_DIR", (run.run_dir / "artifacts").string()}};
    // Sends no init line, and takes the GPU gate only for a node declared as a GPU one. A failed
    // task has already stopped the session, so the error is simply passed on.
    auto reply = run_worker_task(run, type.worker, job, std::nullopt, env, ctx,
                                 type.device == records::NodeDevice::gpu);
    if (!reply) return std::unexpected(reply.error());

    vx::Json outputs = vx::Json::object();
    if (auto it = reply->find("output"); it != reply->end() && !it->is_null()) {
        // An object is spread over the output ports without its null members: {"image": "a.png",
        // "mask": null} gives {"image": "a.png"}. Any other value, an array included, becomes the
        // single port "out".
        if (it->is_object()) {
            for (auto m = it->begin(); m != it->end(); ++m)
                if (!m->is_null()) set_member(outputs, m.key(), *m);
        } else {
            set_member(outputs, "out", *it);
        }
    }
    // Reached with nothing when the object was empty or all null, and also when the reply carried
    // only an "outputs" array, which run_worker_task accepts as final but which is not read here.
    if (outputs.empty()) return std::unexpected(fmt::format(msg::kPluginNoOutput, type.worker, type.capability));
    return outputs;
}

}  // namespace vx::app::flow
