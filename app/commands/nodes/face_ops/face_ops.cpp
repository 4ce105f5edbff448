// The lip-sync and portrait node operations: the cards' command lines and
// their one-shot runs (a worker that exits 0 without a video fails), and the
// step requests on the MuseTalk, LatentSync and LivePortrait sessions with
// their work folders and the one port read back from the reply.
#include "vx/flow/nodes/face_ops.h"

#include "vx/flow/nodes/face_ops_messages.h"
#include "vx/flow/workers/node_args.h"
#include "vx/flow/workers/node_dispatch.h"
#include "vx/flow/workers/workers_messages.h"
#include "vx/flow/workers/worker_session.h"
#include "vx/paths.h"
#include "vx/video/transcode_numbers.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace fs = std::filesystem;

namespace vx::app::flow::face_ops {

namespace {

// The pointer leads into args, so it is valid only while args lives unchanged. It is null both for
// a missing key and for args that are not an object.
const vx::Json* member(const vx::Json& args, std::string_view key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

// A JSON integer of 0 or more in decimal, else the fallback.
std::string count_or(const vx::Json& args, std::string_view key, uint64_t fallback) {
    const vx::Json* v = member(args, key);
    // The unsigned form is read first, so values above the signed range survive. A value of -1,
    // 25.0 or "30" is not an error: each gives the fallback.
    if (v && v->is_number_unsigned()) return std::to_string(v->get<uint64_t>());
    if (v && v->is_number_integer() && v->get<int64_t>() >= 0) return std::to_string(v->get<int64_t>());
    return std::to_string(fallback);
}

// A JSON integer within the signed 64-bit range, negative ones too.
std::string signed_or(const vx::Json& args, std::string_view key, int64_t fallback) {
    const vx::Json* v = member(args, key);
    if (v && v->is_number_unsigned()) {
        // An unsigned value is kept only up to 9223372036854775807; one more gives the fallback
        // instead of wrapping to a negative number.
        const uint64_t u = v->get<uint64_t>();
        if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::to_string(u);
    } else if (v && v->is_number_integer()) {
        return std::to_string(v->get<int64_t>());
    }
    return std::to_string(fallback);
}

// Any JSON number as a double, in its shortest plain form.
std::string real_or(const vx::Json& args, std::string_view key, double fallback) {
    const vx::Json* v = member(args, key);
    // An integer is accepted too, so 2 is read as 2.0. The string "2" is not a number and gives
    // the fallback.
    return video::shortest(v && v->is_number() ? v->get<double>() : fallback);
}

bool gpu(const records::NodeType& type) { return type.device == records::NodeDevice::gpu; }

// A positional path the worker cannot take for an option: relative ones are
// taken below the data home, as every path text of a flow is.
std::string positional(const std::string& path) { return vx::paths::in_data_home(path).string(); }

// One card run: the program, its leading arguments, then `tail`; success
// only when the worker left a non-empty file at `out`.
exec::NodeOutcome run_card(RunContext& run, std::string_view worker, const WorkerSpec& spec,
                           const fs::path& cwd, std::vector<std::string> tail, const fs::path& out,
                           const exec::NodeContext& ctx) {
    // The order is fixed: the arguments of the spec come right after the program, and only then
    // those of the card.
    ProcessOptions command;
    command.argv = {spec.program.string()};
    command.argv.insert(command.argv.end(), spec.args.begin(), spec.args.end());
    command.argv.insert(command.argv.end(), std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
    command.cwd = cwd;
    // A successful run returns the path of its log, which is kept because the check below quotes
    // the log's tail.
    auto log = run_oneshot_process(run, worker, command, ctx);
    if (!log) return std::unexpected(log.error());
    std::error_code ec;
    // ec is tested last because a failed file_size returns a huge value, not 0, so the size test
    // alone would let the error through.
    if (!fs::is_regular_file(out, ec) || fs::file_size(out, ec) == 0 || ec)
        return std::unexpected(fmt::format(flow::msg::kNoOutput, worker, log_tail(*log)));
    return vx::Json{{"video", out.string()}};
}

// One session step: `job` gets "cmd", then "out" (a new video) or "out_dir"
// (a new work folder), and the reply's text for `port` is the output.
exec::NodeOutcome run_step(RunContext& run, const records::NodeType& type, std::string_view worker,
                           std::string_view stage, std::string_view port, bool video, const vx::Json& args,
                           const vx::Json& init, const exec::NodeContext& ctx) {
    // The node's inputs and the type's parameters travel in the job as they are. The members added
    // below are the command, such as "op_denoise", and where to write.
    vx::Json job = job_from_args(args, type.params);
    set_member(job, "cmd", fmt::format("op_{}", stage));
    if (video) {
        auto out = node_artifact_path(run, worker, "mp4");
        if (!out) return std::unexpected(out.error());
        set_member(job, "out", out->string());
    } else {
        // The folder is named after worker and port, such as "musetalk_features".
        auto dir = node_artifact_dir(run, fmt::format("{}_{}", worker, port));
        if (!dir) return std::unexpected(dir.error());
        set_member(job, "out_dir", dir->string());
    }
    auto reply = run_worker_task(run, worker, job, init, {}, ctx, gpu(type));
    if (!reply) return std::unexpected(reply.error());
    // The node's output is the text the reply gives for this port, not the path asked for above. A
    // reply without it fails the step.
    auto text = reply_output_path(*reply, {port});
    if (!text) return std::unexpected(fmt::format(msg::kStepNoOutput, worker, type.capability, port));
    return vx::Json{{std::string(port), *text}};
}

// The port names both the reply's key and the node's output; the flag decides between "out" with a
// new mp4 path and "out_dir" with a new folder.
struct Stage {
    std::string_view name, port;
    bool video;
};
// One table serves both lip-sync workers, because the capability's prefix picks the worker and the
// rest picks the row. composite and restore share the port "video".
constexpr Stage kLipStages[] = {{"audio_features", "features", false},
                                {"face_align", "meta", false},
                                {"denoise", "faces", false},
                                {"composite", "video", true},
                                {"restore", "video", true}};
constexpr Stage kPortraitStages[] = {
    {"prepare", "source", false}, {"motion", "driving", false}, {"animate", "frames", false}, {"pasteback", "video", true}};

}  // namespace

// Builds the command line without touching files. A missing number, or one of the wrong kind,
// silently gets its fallback, so empty args for "latentsync" give --fps 25 --steps 20 --guidance
// 1.5. Any backend other than "musetalk" takes that second form.
std::vector<std::string> lipsync_args(std::string_view backend, const vx::Json& args, const std::string& video,
                                      const std::string& audio, const std::string& out, const std::string& work) {
    std::vector<std::string> a = {"--run", video, audio, out, "--fps", count_or(args, "fps", 25)};
    if (backend == "musetalk") {
        // The margin may be negative, the cheek widths may not: an extra_margin of -5 is sent as
        // "-5", while a left_cheek_width of -5 is sent as "90".
        a.insert(a.end(), {"--extra-margin", signed_or(args, "extra_margin", 10), "--expand",
                           real_or(args, "expand", 1.5), "--mode", text_arg_or(args, "parsing_mode", "jaw"),
                           "--left-cheek", count_or(args, "left_cheek_width", 90), "--right-cheek",
                           count_or(args, "right_cheek_width", 90), "--bbox-smooth", real_or(args, "bbox_smooth", 0.8)});
    } else {
        a.insert(a.end(), {"--steps", count_or(args, "steps", 20), "--guidance", real_or(args, "guidance", 1.5)});
    }
    a.insert(a.end(), {"--work", work});
    return a;
}

exec::NodeOutcome lipsync_op(RunContext& run, const records::NodeType& type, const vx::Json& args,
                             const exec::NodeContext& ctx) {
    // The node type's worker name is the backend throughout: it names the artifacts, finds the
    // program and picks the form of the command line.
    const std::string& backend = type.worker;
    auto video = required_text_arg(args, "video");
    if (!video) return std::unexpected(video.error());
    auto audio = required_text_arg(args, "audio");
    if (!audio) return std::unexpected(audio.error());
    // Both inputs have been read by now, so a node that lacks one fails before an output path or a
    // work folder is asked for.
    auto out = node_artifact_path(run, backend, "mp4");
    if (!out) return std::unexpected(out.error());
    auto work = node_artifact_dir(run, backend);
    if (!work) return std::unexpected(work.error());
    const WorkerSpec spec = resolve_worker_exe(run, backend);
    const fs::path cwd = spec.folder.value_or(run.data_home);
    // Only the two input paths come from the flow and need positional(); the output and work paths
    // were made for this run. The output path is also passed separately, so run_card can check the
    // file after the exit.
    return run_card(run, backend, spec, cwd,
                    lipsync_args(backend, args, positional(*video), positional(*audio), out->string(),
                                 work->string()),
                    *out, ctx);
}

exec::NodeOutcome lip_step_op(RunContext& run, const records::NodeType& type, const vx::Json& args,
                              const exec::NodeContext& ctx) {
    const std::string& capability = type.capability;
    // Split at the first dot: "lip.denoise" sends op_denoise to the "musetalk" session, and
    // "ls.restore" sends op_restore to "latentsync". An unknown prefix is reported before the step
    // name is looked up.
    const auto dot = capability.find('.');
    if (dot == std::string::npos) return std::unexpected(fmt::format(msg::kBadLipStep, capability));
    const std::string prefix = capability.substr(0, dot);
    if (prefix != "lip" && prefix != "ls") return std::unexpected(fmt::format(msg::kUnknownLipBackend, prefix));
    const auto stage = std::ranges::find(kLipStages, std::string_view(capability).substr(dot + 1), &Stage::name);
    if (stage == std::end(kLipStages)) return std::unexpected(fmt::format(msg::kUnknownLipStep, capability));
    const bool muse = prefix == "lip";
    // The two workers are started by different commands, and neither message names a model folder,
    // unlike the portrait one.
    const vx::Json init = {{"cmd", muse ? "init" : "init_pipeline"}};
    return run_step(run, type, muse ? "musetalk" : "latentsync", stage->name, stage->port, stage->video, args, init,
                    ctx);
}

// The same course as lipsync_op with a fixed worker: inputs first, then the output path and the
// work folder, then one run that must leave a video.
exec::NodeOutcome face_drive_op(RunContext& run, const records::NodeType&, const vx::Json& args,
                                const exec::NodeContext& ctx) {
    auto image = required_text_arg(args, "image");
    if (!image) return std::unexpected(image.error());
    auto driving = required_text_arg(args, "driving_video");
    if (!driving) return std::unexpected(driving.error());
    auto out = node_artifact_path(run, "liveportrait", "mp4");
    if (!out) return std::unexpected(out.error());
    auto work = node_artifact_dir(run, "liveportrait");
    if (!work) return std::unexpected(work.error());
    const WorkerSpec spec = resolve_worker_exe(run, "liveportrait");
    const fs::path cwd = spec.folder.value_or(run.data_home);
    // Both counts are always sent. A missing, negative or fractional value becomes "0", so the
    // worker has to accept 0 for each.
    return run_card(run, "liveportrait", spec, cwd,
                    {"--run", positional(*image), positional(*driving), out->string(), "--fps",
                     count_or(args, "fps", 0), "--max-frames", count_or(args, "max_frames", 0), "--work",
                     work->string()},
                    *out, ctx);
}

exec::NodeOutcome portrait_step_op(RunContext& run, const records::NodeType& type, const vx::Json& args,
                                   const exec::NodeContext& ctx) {
    // The prefix is not checked here, since there is only one worker; the text after the first dot
    // must match a row of the table.
    const std::string& capability = type.capability;
    const auto dot = capability.find('.');
    if (dot == std::string::npos) return std::unexpected(fmt::format(msg::kBadPortraitStep, capability));
    const auto stage = std::ranges::find(kPortraitStages, std::string_view(capability).substr(dot + 1), &Stage::name);
    if (stage == std::end(kPortraitStages)) return std::unexpected(fmt::format(msg::kUnknownPortraitStep, capability));
    // This init carries the model folder below the data home.
    const vx::Json init = {{"cmd", "init"}, {"model_dir", (run.data_home / "models" / "liveportrait").string()}};
    return run_step(run, type, "liveportrait", stage->name, stage->port, stage->video, args, init, ctx);
}

// Ties each operation key to its function, so node dispatch can reach them once this has run.
void register_face_operations() {
    register_node_operation(std::string(op::kLipsync), lipsync_op);
    register_node_operation(std::string(op::kLipStep), lip_step_op);
    register_node_operation(std::string(op::kFaceDrive), face_drive_op);
    register_node_operation(std::string(op::kPortraitStep), portrait_step_op);
}

}  // namespace vx::app::flow::face_ops
