// The FLUX operator table, the two image operations and their registration.
// Jobs are built from the node's argument object through the job-member
// helpers, so member order and schema floats are the same as every node's.
#include "vx/flow/nodes/flux_ops.h"

#include "vx/flow/nodes/flux_ops_messages.h"
#include "vx/flow/workers/node_args.h"
#include "vx/flow/workers/node_dispatch.h"
#include "vx/flow/workers/worker_session.h"
#include "vx/paths.h"

#include <fmt/format.h>


namespace fs = std::filesystem;

namespace vx::app::flow::flux_ops {

namespace {

// Turns an image node's arguments into one JSON job, hands it to a worker session and passes on
// the file paths named in the reply. The operator node finds its command by capability in the
// table and may fill several output ports. The edit node reshapes its arguments first: images are
// gathered into an array, a negative seed is dropped and the LoRA name is resolved. A bad argument
// ends either operation with an error text before a worker is asked.
struct Command {
    std::string_view capability;
    std::string_view cmd;
};
// The command can't be derived from the capability ("latent.inpaint" maps to "op_inpaint_sample"),
// so a new operator needs its own row; without one flux_operator_op fails with kUnknownOperator.
constexpr Command kCommands[] = {
    {"cond.text_encode", "op_text_encode"},   {"latent.empty", "op_empty_latent"},
    {"latent.encode", "op_latent_encode"},    {"latent.sample", "op_sample"},
    {"latent.decode", "op_decode"},           {"latent.inpaint", "op_inpaint_sample"},
    {"kontext.sample", "op_kontext_sample"},  {"pulid.id_encode", "op_pulid_id_encode"},
    {"pulid.sample", "op_pulid_sample"},      {"redux.encode", "op_redux_encode"},
    {"image.upscale", "upscale"},             {"image.local_edit", "op_local_edit"},
    {"image.crop", "op_crop_region"},         {"image.paste", "op_paste_region"},
};

// Each name is both the key asked of the reply and the port it fills, so a path the worker returns
// under another name is not passed on.
constexpr std::string_view kOutputPorts[] = {"conditioning", "latent", "image", "id_emb", "redux_emb", "mask", "bbox"};

EnvPairs image_worker_env(const RunContext& run) {
    return {{"VEXLUME_MODELS_DIR", (run.data_home / "models").string()},
            {"VEXLUME_OUTPUT_DIR", (run.run_dir / "artifacts").string()}};
}

// Null, numbers and other non-texts count as blank, so an optional image slot holding null is
// skipped just like one holding spaces.
bool blank(const vx::Json& v) {
    return !v.is_string() || vx::paths::trim_white_space(v.get_ref<const std::string&>()).empty();
}

// A relative LoRA name stays inside its folder: no ".." and no empty
// component between separators ("/" or "\\").
bool safe_relative_name(std::string_view name) {
    // Each pass checks one component: "a/../b" stops at "..", while "/a", "a//b" and "a/" stop at
    // an empty part. "style/v2" reaches the last part and passes.
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = name.find_first_of("/\\", start);
        const std::string_view part = name.substr(start, end == std::string_view::npos ? end : end - start);
        if (part.empty() || part == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

// The LoRA rule on a copy of the job: a text is trimmed, dropped when empty,
// kept when absolute, otherwise named inside the LoRA folder.
std::expected<void, std::string> resolve_lora(vx::Json& job, const fs::path& lora_dir) {
    auto it = job.find("lora");
    if (it == job.end() || !it->is_string()) return {};
    // Holds its own copy of the text, because the job's member is overwritten or removed further
    // down.
    const std::string name(vx::paths::trim_white_space(it->get_ref<const std::string&>()));
    if (name.empty()) {
        take_member(job, "lora");
        return {};
    }
    if (fs::path(name).is_absolute()) return {};
    if (!safe_relative_name(name)) return std::unexpected(fmt::format(msg::kBadLoraName, name));
    *it = vx::paths::anchored(name, lora_dir).string();
    return {};
}

}  // namespace

// The returned view points into the static table, so it stays valid after the call.
std::optional<std::string_view> flux_command(std::string_view capability) {
    for (const auto& c : kCommands)
        if (c.capability == capability) return c.cmd;
    return std::nullopt;
}

exec::NodeOutcome flux_operator_op(RunContext& run, const records::NodeType& type, const vx::Json& args,
                                   const exec::NodeContext& ctx) {
    auto cmd = flux_command(type.capability);
    if (!cmd) return std::unexpected(fmt::format(msg::kUnknownOperator, type.capability));
    vx::Json job = job_from_args(args, type.params);
    set_member(job, "cmd", *cmd);
    // Routing names "sd15" for the SD1.5 variant; every other step is FLUX's.
    const std::string_view worker = type.worker == "sd15" ? "sd15" : "flux";
    auto reply = run_worker_task(run, worker, job, std::nullopt, image_worker_env(run), ctx,
                                 type.device == records::NodeDevice::gpu);
    if (!reply) return std::unexpected(reply.error());

    // A port missing from the reply is simply left out; the node fails only when none of the
    // listed ports has a path.
    vx::Json outputs = vx::Json::object();
    for (auto port : kOutputPorts)
        if (auto path = reply_output_path(*reply, {port})) set_member(outputs, port, *path);
    if (outputs.empty()) return std::unexpected(fmt::format(msg::kNoResult, type.capability));
    return outputs;
}

exec::NodeOutcome qwen_edit_op(RunContext& run, const records::NodeType& type, const vx::Json& args,
                               const exec::NodeContext& ctx) {
    auto prompt = required_text_arg(args, "prompt");
    if (!prompt) return std::unexpected(prompt.error());
    // The order is fixed: "image" goes before "image2", and a lone "image2" becomes the first
    // entry.
    vx::Json images = vx::Json::array();
    for (auto key : {"image", "image2"})
        if (auto it = args.find(key); it != args.end() && !blank(*it)) images.push_back(*it);
    if (images.empty()) return std::unexpected(std::string(msg::kEditNeedsImage));

    vx::Json job = job_from_args(args, type.params);
    // The pictures now travel in "images", so the two single members leave the job.
    take_member(job, "image");
    take_member(job, "image2");
    set_member(job, "prompt", *prompt);
    set_member(job, "images", std::move(images));
    set_member(job, "cmd", "image.edit");
    // Only negative integers are dropped: -1 goes, while 0, 42 or a text stays. The unsigned test
    // comes before the conversion because a value above the int64_t maximum would otherwise read
    // as negative.
    if (auto seed = job.find("seed"); seed != job.end() && seed->is_number_integer() && !seed->is_number_unsigned() &&
                                      seed->get<int64_t>() < 0)
        take_member(job, "seed");
    const fs::path model_dir = run.data_home / "models" / "qwen-image-edit";
    if (auto lora = resolve_lora(job, model_dir / "loras"); !lora) return std::unexpected(lora.error());
    auto out = node_artifact_path(run, "qwen_edit", "png");
    if (!out) return std::unexpected(out.error());
    set_member(job, "out", out->string());

    const vx::Json init = {{"cmd", "init"}, {"model_dir", model_dir.string()}};
    auto reply = run_worker_task(run, "qwen", job, init, image_worker_env(run), ctx, true);
    if (!reply) return std::unexpected(reply.error());
    // The reply may name the file under either key. The node returns the path from the reply, not
    // the one it sent as "out".
    auto path = reply_output_path(*reply, {"image", "path"});
    if (!path) return std::unexpected(std::string(msg::kEditNoImage));
    return vx::Json{{"image", *path}};
}

void register_flux_operations() {
    register_node_operation(std::string(op::kFluxOperator), flux_operator_op);
    register_node_operation(std::string(op::kQwenEdit), qwen_edit_op);
}

}  // namespace vx::app::flow::flux_ops
