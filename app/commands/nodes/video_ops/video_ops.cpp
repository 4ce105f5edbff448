// The video node operations: the LTX-2 and H3 job rules, the LTX-2 worker's
// init and environment (budget and audio switches), and which variables
// decide that a running "ltx2" session can take a job.
#include "vx/flow/nodes/video_ops.h"

#include "vx/flow/nodes/video_ops_messages.h"
#include "vx/flow/resources/hw_monitor.h"
#include "vx/flow/workers/node_args.h"
#include "vx/flow/workers/node_dispatch.h"
#include "vx/flow/workers/worker_session.h"
#include "vx/paths.h"

#include <fmt/format.h>

#include <limits>
#include <ranges>

namespace vx::app::flow::video_ops {

namespace {

// Turns the arguments of video nodes into JSON jobs for the "ltx2" and "h3" workers and their
// replies into node outputs. Each handler builds a job, renames node members to worker keys, sets
// the command and the output place, runs the worker, then reads the produced path from the reply.
// The text checks come before an artifact path is requested and before the worker is called, so a
// refused job costs neither. The LTX-2 handlers share the member moves, the init message and the
// audio switches, and choose which variables a running session must match.
constexpr std::string_view kGemmaDevice = "VEXLUME_LTX2_GEMMA_DEVICE";
constexpr std::string_view kResidentGb = "VEXLUME_LTX2_MAX_RESIDENT_GB";
constexpr std::string_view kNoAudioBranch = "VEXLUME_LTX_DEBUG_DISABLE_AUDIO_BRANCH";
constexpr std::string_view kNoAudioConditioning = "VEXLUME_LTX2_DISABLE_AUDIO_CONDITIONING";

bool blank_text(const vx::Json& v) {
    return v.is_string() && vx::paths::trim_white_space(v.get_ref<const std::string&>()).empty();
}
// Not the plain opposite of blank_text: a number, null or array is neither blank nor filled. The
// blank sweep in video_op therefore leaves such values in the job, while the prompt check refuses
// them.
bool filled_text(const vx::Json& v) { return v.is_string() && !blank_text(v); }

// Unsigned values are ruled out before the read as int64_t, because one beyond the signed range
// would turn negative there: 18446744073709551615 would read as -1.
bool negative_integer(const vx::Json& v) {
    return v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() < 0;
}

// Zero, positive and non-integer seeds stay in the job; only a negative integer is dropped.
void remove_negative_seed(vx::Json& job) {
    if (auto it = job.find("seed"); it != job.end() && negative_integer(*it)) take_member(job, "seed");
}

// The moves shared by the one-step clip and the denoise step, then the loras
// rule: a text becomes the array of its trimmed, non-empty comma pieces; any
// other value is not sent.
void ltx2_moves(vx::Json& job) {
    rename_member(job, "image", "source_image");
    // add_audio_switches looks for the new name "audio_file", so these moves have to run before
    // it.
    rename_member(job, "audio", "audio_file");
    rename_member(job, "guidance", "guidance_scale");
    rename_member(job, "negative", "negative_prompt");
    auto loras = job.find("loras");
    if (loras == job.end()) return;
    if (!loras->is_string()) {
        // Even a ready-made array is dropped here, since only the comma text form is accepted.
        take_member(job, "loras");
        return;
    }
    // The text "a, ,b " becomes ["a","b"]. A text of commas and spaces alone becomes an empty
    // array, which is still sent.
    vx::Json pieces = vx::Json::array();
    for (auto part : loras->get_ref<const std::string&>() | std::views::split(',')) {
        // The piece is a view into the text that the job still holds, so it is copied into the
        // array before that text is overwritten after the loop.
        const std::string_view piece = vx::paths::trim_white_space(std::string_view(part.begin(), part.end()));
        if (!piece.empty()) pieces.push_back(std::string(piece));
    }
    *loras = std::move(pieces);
}

// An absent prompt, a blank one and one that is not text all count as not filled.
bool prompt_filled(const vx::Json& job) {
    auto it = job.find("prompt");
    return it != job.end() && filled_text(*it);
}

vx::Json ltx2_init(const RunContext& run) {
    return {{"cmd", "init"}, {"model_dir", (run.data_home / "models" / "ltx-2").string()}};
}

// The presence of the "audio_file" key decides, whatever its value. The two names set here are the
// ones listed in kAudioSwitchVars, so a job without audio and a job with audio differ in exactly
// the variables used for matching; keep both places in step.
void add_audio_switches(EnvPairs& env, const vx::Json& job) {
    if (job.contains("audio_file")) return;
    env.emplace_back(kNoAudioBranch, "1");
    env.emplace_back(kNoAudioConditioning, "1");
}

// A running session keeps the budget it started with (the worker itself
// lowers the free memory it is measured from), so only the audio switches
// decide whether a clip or denoise job needs a process of its own.
const std::vector<std::string> kAudioSwitchVars = {std::string(kNoAudioBranch), std::string(kNoAudioConditioning)};
// Decode and encode set no switch and take whatever "ltx2" process runs;
// the device variable is the same for every LTX-2 job.
const std::vector<std::string> kAnyLtx2Session = {std::string(kGemmaDevice)};

// A JSON integer as a signed 64-bit number; anything else, or an integer
// beyond the signed range, reads 0.
int64_t anchor_frame(const std::optional<vx::Json>& v) {
    // An empty optional is what a job without the frame member gives, so a guide with no stated
    // frame is anchored at frame 0.
    if (!v || !v->is_number_integer()) return 0;
    if (v->is_number_unsigned()) {
        const uint64_t u = v->get<uint64_t>();
        // The range is tested before the cast, because a larger value would wrap to a negative
        // frame.
        return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0 : static_cast<int64_t>(u);
    }
    return v->get<int64_t>();
}

// Removes `keys` and stores their filled texts, in key order, under `target`
// (only when there is at least one).
void collect_refs(vx::Json& job, std::string_view first, int count, std::string_view target) {
    vx::Json values = vx::Json::array();
    for (int k = 1; k <= count; ++k) {
        // The first key has no number: for "ref_image" and a count of 9 the keys are ref_image,
        // ref_image2 and so on to ref_image9. Gaps close up, so filled ref_image and ref_image3
        // give an array of two. Blank or non-text values leave the job too, but are not stored.
        const std::string key = k == 1 ? std::string(first) : fmt::format("{}{}", first, k);
        if (auto v = take_member(job, key); v && filled_text(*v)) values.push_back(std::move(*v));
    }
    if (!values.empty()) set_member(job, target, std::move(values));
}

// A guide "a.png" with frame 24 is stored as the one-element array ["a.png@24"]. The source member
// is taken out even when its value is blank or not text, and then nothing is stored under the new
// key.
void anchored_guide(vx::Json& job, std::string_view from, std::string_view to, int64_t frame) {
    auto v = take_member(job, from);
    if (v && filled_text(*v)) set_member(job, to, vx::Json::array({fmt::format("{}@{}", v->get<std::string>(), frame)}));
}

}  // namespace

std::string budget_message(uint32_t budget_gb, double transformer_gb) {
    // An equal size still fits. The comparison uses the unrounded size while the text shows one
    // decimal, so a budget of 12 with a size of 12.04 prints 12.0GB and yet reports streaming.
    const bool fits = transformer_gb <= static_cast<double>(budget_gb);  // false for NaN
    return fmt::format(msg::kBudget, budget_gb, transformer_gb, fits ? msg::kFitsWhole : msg::kStreamed);
}

exec::NodeOutcome ltx2_video_op(RunContext& run, const records::NodeType& type, const vx::Json& args,
                                const exec::NodeContext& ctx) {
    vx::Json job = job_from_args(args, type.params);
    ltx2_moves(job);
    // Only the capability "video.chain" selects the chain command; every other capability bound to
    // this handler runs as "t2v".
    set_member(job, "cmd", type.capability == "video.chain" ? "chain" : "t2v");
    if (!prompt_filled(job)) return std::unexpected(std::string(msg::kLtx2EmptyPrompt));
    auto out = node_artifact_path(run, "ltx2", "mp4");
    if (!out) return std::unexpected(out.error());
    set_member(job, "output", out->string());

    // The budget is read once, so that the figure reported to the user and the one passed in the
    // environment are the same.
    const uint32_t budget = ltx2_max_resident_gb();
    ctx.report(budget_message(budget, ltx2_transformer_size()));
    EnvPairs env = {{std::string(kGemmaDevice), "cpu"}, {std::string(kResidentGb), std::to_string(budget)}};
    // Runs after ltx2_moves, which has by now turned "audio" into "audio_file".
    add_audio_switches(env, job);

    auto reply = run_worker_task(run, "ltx2", job, ltx2_init(run), env, ctx,
                                 type.device == records::NodeDevice::gpu, kAudioSwitchVars);
    if (!reply) return std::unexpected(reply.error());
    auto path = reply_output_path(*reply, {"path", "video"});
    if (!path) return std::unexpected(std::string(msg::kLtx2NoVideo));
    return vx::Json{{"video", *path}};
}

exec::NodeOutcome video_op(RunContext& run, const records::NodeType& type, const vx::Json& args,
                           const exec::NodeContext& ctx) {
    // The prompt is checked on the raw arguments before any job is built, and the checked text is
    // written into the job near the end.
    auto prompt = required_text_arg(args, "prompt");
    if (!prompt) return std::unexpected(prompt.error());
    vx::Json job = job_from_args(args, type.params);
    // The conflict check below looks for "last_image", so the rename has to come first.
    rename_member(job, "last_frame", "last_image");
    collect_refs(job, "ref_image", 9, "ref_images");
    collect_refs(job, "ref_audio", 3, "ref_audios");
    collect_refs(job, "ref_video", 3, "ref_videos");

    auto frame_key = job.contains("image") ? "image" : "last_image";
    // A filled frame conflicts with reference images or videos, but not with reference audio:
    // "image" with ref_audio passes, "image" with ref_image2 fails. The test relies on the arrays
    // made by collect_refs, so it must stay after those calls.
    if (auto it = job.find(frame_key); it != job.end() && filled_text(*it) &&
                                       (job.contains("ref_images") || job.contains("ref_videos")))
        return std::unexpected(std::string(msg::kRefConflict));

    // Both frame members are taken out whether or not a guide uses them, so the worker receives a
    // frame only as the "@" suffix of a guide.
    const int64_t image_frame = anchor_frame(take_member(job, "guide_frame"));
    const int64_t audio_frame = anchor_frame(take_member(job, "guide_audio_frame"));
    anchored_guide(job, "guide_image", "guides", image_frame);
    anchored_guide(job, "guide_audio", "guide_audios", audio_frame);

    remove_negative_seed(job);
    // Only an integer 0 is dropped; 0.0 or a text "0" stays in the job.
    for (auto key : {"width", "height"})
        if (auto it = job.find(key); it != job.end() && it->is_number_integer() && it->get<int64_t>() == 0)
            take_member(job, key);
    // The keys are gathered first and removed afterwards, since removing a member during the walk
    // would invalidate the iterator that the loop advances. Only top-level members are examined,
    // not texts inside arrays.
    std::vector<std::string> blanks;
    for (auto it = job.begin(); it != job.end(); ++it)
        if (blank_text(*it)) blanks.push_back(it.key());
    for (const auto& key : blanks) take_member(job, key);

    // The whole capability is the command here, unlike ltx_operator_op, which sends "op_" and the
    // part after the dot.
    set_member(job, "cmd", type.capability);
    set_member(job, "prompt", *prompt);
    auto out = node_artifact_path(run, "h3", "mp4");
    if (!out) return std::unexpected(out.error());
    set_member(job, "out", out->string());
    // A preset among the node's members does not reach the worker with the job; the init message
    // below carries a fixed one.
    take_member(job, "preset");

    const vx::Json init = {{"cmd", "init"},
                           {"model_dir", (run.data_home / "models" / "h3").string()},
                           {"preset", "gb12"},
                           {"keep", false}};
    const EnvPairs env = {{"VEXLUME_OUTPUT_DIR", (run.run_dir / "artifacts").string()}};
    // The flag is true whatever the node type's device is, and no list of variables to match is
    // given, unlike in the two LTX-2 handlers.
    auto reply = run_worker_task(run, "h3", job, init, env, ctx, true);
    if (!reply) return std::unexpected(reply.error());
    auto path = reply_output_path(*reply, {"video", "path"});
    if (!path) return std::unexpected(std::string(msg::kH3NoVideo));
    return vx::Json{{"video", *path}};
}

exec::NodeOutcome ltx_operator_op(RunContext& run, const records::NodeType& type, const vx::Json& args,
                                  const exec::NodeContext& ctx) {
    const std::string& capability = type.capability;
    const auto dot = capability.find('.');
    if (dot == std::string::npos) return std::unexpected(fmt::format(msg::kBadStepName, capability));
    // The split is at the first dot: "x.decode" gives "decode", while "x.y.decode" gives
    // "y.decode" and ends as an unknown step.
    const std::string step = capability.substr(dot + 1);

    vx::Json job = job_from_args(args, type.params);
    // One name serves three uses: the key looked up in the reply, the key of the node's output and
    // the port named in the failure text. It views string literals, so it stays valid after the
    // branches.
    std::string_view port;
    EnvPairs env = {{std::string(kGemmaDevice), "cpu"}};
    // Points at one of two file-level lists. Decode and encode keep this default, and denoise
    // changes it because it alone sets the audio switches.
    const std::vector<std::string>* match = &kAnyLtx2Session;
    if (step == "decode") {
        rename_member(job, "latents", "bundle_dir");
        auto dir = node_artifact_dir(run, "ltx2_frames");
        if (!dir) return std::unexpected(dir.error());
        set_member(job, "out_dir", dir->string());
        port = "frames";
    } else if (step == "encode") {
        rename_member(job, "frames", "frames_dir");
        auto out = node_artifact_path(run, "ltx2", "mp4");
        if (!out) return std::unexpected(out.error());
        set_member(job, "output", out->string());
        port = "video";
    } else if (step == "denoise") {
        // Denoise accepts the same node members as the one-step clip. The moves must precede
        // add_audio_switches further down.
        ltx2_moves(job);
        remove_negative_seed(job);
        if (!prompt_filled(job)) return std::unexpected(std::string(msg::kDenoiseEmptyPrompt));
        auto dir = node_artifact_dir(run, "ltx2_latents");
        if (!dir) return std::unexpected(dir.error());
        set_member(job, "out_dir", dir->string());
        port = "latents";
        match = &kAudioSwitchVars;
    } else {
        return std::unexpected(fmt::format(msg::kUnknownStep, capability));
    }
    set_member(job, "cmd", "op_" + step);
    // Encode is the only step that gets no resident budget in its environment.
    if (step != "encode") env.emplace_back(kResidentGb, std::to_string(ltx2_max_resident_gb()));
    if (step == "denoise") add_audio_switches(env, job);

    auto reply = run_worker_task(run, "ltx2", job, ltx2_init(run), env, ctx,
                                 type.device == records::NodeDevice::gpu, *match);
    if (!reply) return std::unexpected(reply.error());
    auto path = reply_output_path(*reply, {port});
    if (!path) return std::unexpected(fmt::format(msg::kStepNoOutput, capability, port));
    vx::Json outputs = {{std::string(port), *path}};
    // Audio is an optional second output of decode. When the reply has no "output" object, or its
    // "audio" is missing or not text, the node still succeeds with the frames alone.
    if (step == "decode")
        if (auto o = reply->find("output"); o != reply->end() && o->is_object())
            if (auto a = o->find("audio"); a != o->end() && a->is_string()) outputs["audio"] = *a;
    return outputs;
}

void register_video_operations() {
    register_node_operation(std::string(op::kLtx2Video), ltx2_video_op);
    register_node_operation(std::string(op::kH3Video), video_op);
    register_node_operation(std::string(op::kLtxOperator), ltx_operator_op);
}

}  // namespace vx::app::flow::video_ops
