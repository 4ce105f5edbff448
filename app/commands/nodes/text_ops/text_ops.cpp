// The prompt node operations: the job message each builds, the shared init
// and environment of the prompt worker, and the reading of its answer.
#include "vx/flow/nodes/text_ops.h"

#include "vx/flow/nodes/text_ops_messages.h"
#include "vx/flow/workers/node_args.h"
#include "vx/flow/workers/node_dispatch.h"
#include "vx/flow/workers/worker_session.h"
#include "vx/paths.h"

#include <fmt/format.h>

#include <algorithm>

namespace vx::app::flow::text_ops {

namespace {

// Builds one JSON job for the "prompt" worker session from a node's arguments and turns the
// worker's "output" back into the node's result. text_op and storyboard_op share a path: check the
// required text, build the job, send it through ask_prompt_worker, then refuse an answer without
// usable text. Optional fields are looked up with member, which gives null for a missing key or a
// non-object, so a null output needs no separate test. The pointer it returns points into the
// object passed in and must not outlive it.
const vx::Json* member(const vx::Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The text under `key` trimmed, or none when it is not a string or blank.
std::optional<std::string> trimmed_text(const vx::Json& object, std::string_view key) {
    const vx::Json* v = member(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    std::string_view t = vx::paths::trim_white_space(v->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    // A copy is returned because the view still points into the string held by `object`.
    return std::string(t);
}

// The default applies only when the key is absent; a seed of another JSON type goes to the worker
// as it stands.
vx::Json seed_or_default(const vx::Json& args) {
    const vx::Json* seed = member(args, "seed");
    return seed ? *seed : vx::Json(42);
}

std::string engine_of(const vx::Json& output) {
    const vx::Json* e = member(output, "engine");
    return e && e->is_string() ? e->get<std::string>() : std::string("?");
}

// Runs one job on the prompt session and returns the reply's "output"
// (null when the reply has none).
std::expected<vx::Json, std::string> ask_prompt_worker(RunContext& run, const vx::Json& job,
                                                       const exec::NodeContext& ctx) {
    const vx::Json init = {{"cmd", "init"}, {"model_dir", (run.data_home / "models" / "prompt-llm").string()}};
    const EnvPairs env = {{"VEXLUME_PROMPT_DEVICE", "cpu"}};
    auto reply = run_worker_task(run, "prompt", job, init, env, ctx, false);
    if (!reply) return std::unexpected(reply.error());
    // A reply without "output" is not an error here: the null value fails the callers' own text
    // checks, and engine_of then reports "?".
    const vx::Json* output = member(*reply, "output");
    return output ? *output : vx::Json();
}

}  // namespace

// The mode counts only for "video": "image" with mode "av" stays "image". The default "t2v"
// matches none of the tests and so falls through to "video", as does an unknown mode.
std::string prompt_target(std::string_view target, const vx::Json& args) {
    if (target != "video") return std::string(target);
    const std::string mode = text_arg_or(args, "mode", "t2v");
    if (mode == "av") return "video_av";
    if (mode == "i2v") return "video_motion";
    if (mode == "av_i2v") return "video_motion_av";
    return "video";
}

// Text that fails to parse gives none rather than an error, so text_op falls back to a fresh
// optimise job.
std::optional<vx::Json> usable_slots(const vx::Json& args) {
    const vx::Json* text = member(args, "slots");
    if (!text || !text->is_string()) return std::nullopt;
    auto parsed = vx::json::parse(text->get_ref<const std::string&>());
    if (!parsed || !parsed->is_object()) return std::nullopt;
    // One filled string is enough: {"a": " ", "b": "x"} passes and is returned whole, blank member
    // included, while {"a": " ", "b": 3} does not.
    const bool usable = std::ranges::any_of(parsed->items(), [](const auto& m) {
        return m.value().is_string() && !vx::paths::trim_white_space(m.value().template get_ref<const std::string&>()).empty();
    });
    if (!usable) return std::nullopt;
    return std::move(*parsed);
}

exec::NodeOutcome text_op(std::string_view target, RunContext& run, const vx::Json& args,
                          const exec::NodeContext& ctx) {
    // The text is required even when stored slots are rendered and the text itself is not sent.
    auto text = required_text_arg(args, "text");
    if (!text) return std::unexpected(text.error());
    const std::string resolved = prompt_target(target, args);

    vx::Json job = vx::Json::object();
    // Usable slots take priority: the render job carries neither the text, the negative nor the
    // seed.
    if (auto slots = usable_slots(args)) {
        job = {{"cmd", "render"}, {"slots", std::move(*slots)}, {"target", resolved}};
    } else {
        const vx::Json* negative = member(args, "negative");
        job = {{"cmd", "optimize"},
               {"text", *text},
               {"negative", negative && negative->is_string() ? *negative : vx::Json("")},
               {"seed", seed_or_default(args)},
               {"target", resolved}};
    }
    auto output = ask_prompt_worker(run, job, ctx);
    if (!output) return std::unexpected(output.error());

    auto result = trimmed_text(*output, "text");
    if (!result) return std::unexpected(fmt::format(msg::kNoOptimizedText, engine_of(*output)));
    const vx::Json* negative = member(*output, "negative");
    vx::Json map = {{"text", *result}, {"negative", negative && negative->is_string() ? *negative : vx::Json("")}};
    // Slots are passed on only as an object, so the key is absent from the result otherwise.
    if (const vx::Json* slots = member(*output, "slots"); slots && slots->is_object()) map["slots"] = *slots;
    return map;
}

exec::NodeOutcome storyboard_op(RunContext& run, const vx::Json& args, const exec::NodeContext& ctx) {
    auto text = required_text_arg(args, "text");
    if (!text) return std::unexpected(text.error());
    const vx::Json job = {{"cmd", "storyboard"}, {"text", *text}, {"seed", seed_or_default(args)}};
    auto output = ask_prompt_worker(run, job, ctx);
    if (!output) return std::unexpected(output.error());

    vx::Json map = vx::Json::object();
    // Blank or non-string values are never stored, so the contains tests below also prove that a
    // value has text.
    for (auto key : {"first", "last", "first_edit", "motion", "negative"})
        if (auto v = trimmed_text(*output, key)) map[key] = *v;
    if (!map.contains("first") || !map.contains("last"))
        return std::unexpected(fmt::format(msg::kNoKeyframes, engine_of(*output)));
    // These two are filled in as empty strings, while a missing "first_edit" stays absent.
    for (auto key : {"motion", "negative"})
        if (!map.contains(key)) map[key] = "";
    if (const vx::Json* full = member(*output, "text"); full && full->is_string()) map["text"] = *full;
    return map;
}

void register_text_operations() {
    struct Target {
        std::string_view op, target;
    };
    // Each lambda keeps its own copy of the target view, which stays valid after this function
    // returns because it points at a string literal.
    for (auto [name, target] : {Target{op::kTextVideo, "video"}, Target{op::kTextImage, "image"},
                                Target{op::kTextImageEdit, "image_edit"}})
        register_node_operation(std::string(name),
                                [target](RunContext& run, const records::NodeType&, const vx::Json& args,
                                         const exec::NodeContext& ctx) { return text_op(target, run, args, ctx); });
    register_node_operation(std::string(op::kStoryboard),
                            [](RunContext& run, const records::NodeType&, const vx::Json& args,
                               const exec::NodeContext& ctx) { return storyboard_op(run, args, ctx); });
}

}  // namespace vx::app::flow::text_ops
