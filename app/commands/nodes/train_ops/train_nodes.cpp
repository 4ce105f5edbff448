// The training nodes: their argument readers and ranges, the GPU freed
// before every training, and the shared routines of the training commands.
#include "vx/flow/nodes/train_nodes.h"

#include "vx/flow/nodes/train_ops_messages.h"
#include "vx/flow/workers/node_args.h"
#include "vx/flow/workers/node_dispatch.h"
#include "vx/flow/workers/worker_session.h"
#include "vx/indextts_train/indextts_train.h"
#include "vx/train/frame_dataset.h"
#include "vx/train/lora.h"
#include "vx/train/train_lines.h"
#include "vx/train/voice_dataset.h"
#include "vx/train/voice_library.h"
#include "vx/train/voice_train.h"

#include <fmt/format.h>

#include <algorithm>

namespace fs = std::filesystem;

namespace vx::app::flow::train_ops {

// Runs trainings, dataset builds and voice saves as flow nodes. Each operation reads its JSON
// arguments into a request, calls the matching training-side routine, and returns either that
// routine's error unchanged or a JSON object of node outputs. The three trainings free the GPU
// first and then keep a NodeTrainReporter on the stack, so the pid guards gathered here last until
// the operation returns. The mutex keeps the guard list intact should pids be reported from more
// than one thread.
void NodeTrainReporter::on_trainer_started(uint32_t pid) {
    std::lock_guard lock(mu_);
    guards_.push_back(track_worker_pid(run_, pid));
}

namespace {

using exec::NodeOutcome;
using train::path_text;

// A JSON integer that fits a signed 64-bit value; nothing else (floats, texts,
// booleans, larger integers) is one.
std::optional<int64_t> i64_param(const vx::Json& args, std::string_view key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_number_integer()) return std::nullopt;
    // Unsigned values also count as integers, so one above INT64_MAX is refused here;
    // 9223372036854775808 would otherwise not fit the signed result.
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
    return it->get<int64_t>();
}
// The fallback also replaces a value of the wrong kind: steps given as 50.0 or "50" yields the
// default, not 50.
int64_t param_i64(const vx::Json& args, std::string_view key, int64_t fallback) {
    return i64_param(args, key).value_or(fallback);
}
// Any JSON number.
std::optional<double> f64_param(const vx::Json& args, std::string_view key) {
    // Integers are accepted too, so an "lr" of 1 reads as 1.0. No range is applied to the value
    // here or in param_f64.
    auto it = args.find(key);
    if (it == args.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}
double param_f64(const vx::Json& args, std::string_view key, double fallback) {
    return f64_param(args, key).value_or(fallback);
}
// Clamping happens in 64 bits before the narrowing, so 4294967297 with limits 1 and 100000 becomes
// 100000 instead of wrapping to 1. Callers must pass lo <= hi, both within the 32-bit unsigned
// range.
uint32_t bounded_u32(int64_t v, int64_t lo, int64_t hi) { return static_cast<uint32_t>(std::clamp(v, lo, hi)); }
// A negative seed becomes 0 rather than a huge unsigned number: -7 gives 0.
uint64_t non_negative(int64_t v) { return static_cast<uint64_t>(std::max<int64_t>(v, 0)); }

// A path ending in a separator has an empty filename, so the directory must come without one to
// yield a name.
std::string last_component(const fs::path& dir) { return path_text(dir.filename()); }

NodeOutcome lora_train_op(RunContext& run, const records::NodeType&, const vx::Json& args,
                          const exec::NodeContext& ctx) {
    auto dataset = required_text_arg(args, "dataset");
    if (!dataset) return std::unexpected(dataset.error());
    // The values are matched to the request's fields by position, so their order matters. A size
    // of 2000 is lowered to 1024 and one of 100 raised to 256, while the learning rate passes
    // unclamped.
    const LoraTrainRequest request{*dataset,
                                   text_arg_or(args, "out_path", ""),
                                   bounded_u32(param_i64(args, "steps", 200), 1, 100000),
                                   param_f64(args, "lr", 0.0001),
                                   bounded_u32(param_i64(args, "size", 512), 256, 1024),
                                   non_negative(param_i64(args, "seed", 42))};
    // The GPU is freed only after the required arguments have been checked, so a node with a
    // missing dataset fails without disturbing it.
    free_gpu_for_training(run);
    // The reporter holds references to run and ctx, and must stay alive for the whole training
    // call below.
    NodeTrainReporter reporter(run, ctx);
    auto weights = train::run_lora_training(request, reporter, ctx.stop);
    if (!weights) return std::unexpected(weights.error());
    return vx::Json{{"lora", path_text(*weights)}};
}

NodeOutcome voice_train_op(RunContext& run, const records::NodeType&, const vx::Json& args,
                           const exec::NodeContext& ctx) {
    auto name = required_text_arg(args, "name");
    if (!name) return std::unexpected(name.error());
    auto dataset = required_text_arg(args, "dataset");
    if (!dataset) return std::unexpected(dataset.error());
    // The last value is reduced to a 0 or 1 flag: a "cond" of 5 becomes 1, and 0 or -1 becomes 0.
    const VoiceTrainRequest request{*name,
                                    *dataset,
                                    bounded_u32(param_i64(args, "steps", 30), 1, 100000),
                                    param_f64(args, "lr", 0.0001),
                                    non_negative(param_i64(args, "seed", 42)),
                                    uint8_t(param_i64(args, "cond", 1) > 0 ? 1 : 0)};
    free_gpu_for_training(run);
    NodeTrainReporter reporter(run, ctx);
    auto dir = train::run_voice_training(request, reporter, ctx.stop);
    if (!dir) return std::unexpected(dir.error());
    // The voice name is taken from the directory the training returned, not from the "name"
    // argument.
    return vx::Json{{"voice", last_component(*dir)}, {"dir", path_text(*dir)}};
}

NodeOutcome indextts_train_op(RunContext& run, const records::NodeType&, const vx::Json& args,
                              const exec::NodeContext& ctx) {
    auto name = required_text_arg(args, "name");
    if (!name) return std::unexpected(name.error());
    auto dataset = required_text_arg(args, "dataset");
    if (!dataset) return std::unexpected(dataset.error());
    // Only epochs, rank and seed are bounded: 500 epochs become 200 and a rank of 0 becomes 1. The
    // alpha, text weight and validation ratio go through as given.
    const IndexttsTrainRequest request{*name,
                                       *dataset,
                                       bounded_u32(param_i64(args, "epochs", 15), 1, 200),
                                       param_f64(args, "lr", 0.00005),
                                       bounded_u32(param_i64(args, "lora_r", 16), 1, 256),
                                       param_f64(args, "lora_alpha", 32.0),
                                       param_f64(args, "text_weight", 0.1),
                                       param_f64(args, "val_ratio", 0.1),
                                       non_negative(param_i64(args, "seed", 42))};
    free_gpu_for_training(run);
    NodeTrainReporter reporter(run, ctx);
    auto dir = indextts_train::indextts_train_job(request, reporter, std::nullopt, ctx.stop);
    if (!dir) return std::unexpected(dir.error());
    return vx::Json{{"voice", last_component(*dir)}, {"dir", path_text(*dir)}};
}

NodeOutcome dataset_frames_op(RunContext&, const records::NodeType&, const vx::Json& args,
                              const exec::NodeContext& ctx) {
    auto video = required_text_arg(args, "video");
    if (!video) return std::unexpected(video.error());
    // The two nullopt fields, fps and size, are filled in below only when a number of the right
    // kind was given, so extract_frame_dataset can tell an unset value from a chosen one.
    ExtractFramesRequest request{*video, text_arg_or(args, "out_dir", ""), std::nullopt,
                                 text_arg_or(args, "caption", ""), std::nullopt};
    if (auto fps = f64_param(args, "fps")) request.fps = static_cast<float>(*fps);
    // The upper limit here is 768, lower than the 1024 that lora_train_op accepts for its own
    // size.
    if (auto size = i64_param(args, "size")) request.size = bounded_u32(*size, 256, 768);
    ctx.report(msg::kExtracting);
    auto made = train::extract_frame_dataset(request, ctx.stop);
    if (!made) return std::unexpected(made.error());
    // The members are read without a check, so extract_frame_dataset has to return "outDir" as a
    // string and "frames" as a number.
    const std::string dir = (*made)["outDir"].get<std::string>();
    ctx.report(fmt::format(msg::kExtracted, (*made)["frames"].get<uint64_t>(), dir), 1.0f);
    return vx::Json{{"dataset", dir}};
}

NodeOutcome dataset_voice_op(RunContext&, const records::NodeType&, const vx::Json& args,
                             const exec::NodeContext& ctx) {
    auto audio = required_text_arg(args, "audio");
    if (!audio) return std::unexpected(audio.error());
    // The node takes a single audio path, wrapped here into the list that the request expects.
    const VoiceDatasetRequest request{{*audio}, text_arg_or(args, "out_dir", ""), text_arg_or(args, "name", ""),
                                      param_f64(args, "min_seg_sec", 1.0)};
    ctx.report(msg::kSplitting);
    auto built = train::build_voice_dataset(request);
    if (!built) return std::unexpected(built.error());
    ctx.report(fmt::format(msg::kSplit, built->segments.size(), built->outDir), 1.0f);
    return vx::Json{{"dataset", built->outDir}};
}

NodeOutcome voice_library_save_op(RunContext& run, const records::NodeType&, const vx::Json& args,
                                  const exec::NodeContext& ctx) {
    auto name = required_text_arg(args, "name");
    if (!name) return std::unexpected(name.error());
    auto audio = required_text_arg(args, "audio");
    if (!audio) return std::unexpected(audio.error());
    const std::string text = text_arg_or(args, "text", "");
    auto flag = args.find("set_default");
    // Only a JSON true sets the default; 1 or "true" counts as false.
    const bool set_default = flag != args.end() && flag->is_boolean() && flag->get<bool>();
    ctx.report(msg::kSavingVoice);
    auto entry = train::voice_library_save({*name, *audio, text});
    if (!entry) return std::unexpected(entry.error());
    // The save comes first because the default is chosen by the name in the saved entry. If this
    // step fails the node reports an error, although the save itself has already succeeded.
    if (set_default)
        if (auto chosen = train::voice_library_set_default(run.kernel, entry->name); !chosen)
            return std::unexpected(chosen.error());
    return vx::Json{{"audio", entry->audioPath}, {"text", entry->text}, {"voice", entry->name}};
}

}  // namespace

// These names are the ones the router's table refers to, so an operation missing here could not be
// reached through train_op.
void register_training_nodes() {
    register_node_operation(std::string(op::kLoraTrain), lora_train_op);
    register_node_operation(std::string(op::kVoiceTrain), voice_train_op);
    register_node_operation(std::string(op::kIndexttsTrain), indextts_train_op);
    register_node_operation(std::string(op::kDatasetFrames), dataset_frames_op);
    register_node_operation(std::string(op::kDatasetVoice), dataset_voice_op);
    register_node_operation(std::string(op::kVoiceLibrarySave), voice_library_save_op);
}

}  // namespace vx::app::flow::train_ops
