// The prompt worker session on the line runner, and optimisation and
// rendering on it: the request each sends and the reading of the answer
// that both share.
#include "vx/prompt/prompt.h"

#include "vx/paths.h"
#include "vx/prompt/prompt_messages.h"
#include "vx/worker_task/line_worker.h"
#include "vx/worker_task/worker_paths.h"

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace vx::app::prompt {

// Each request gets its own worker process, and the reply becomes a typed result. Both commands
// read the settings, build a JSON request and pass it to the session function, which returns the
// raw "output" value or a failure text. Decoding comes afterwards, in a reader that both share.
// Failures travel as strings in std::expected, and no state is kept here between calls.
VX_RECORD_INSTANTIATE(OptimizeResult)
VX_RECORD_INSTANTIATE(RenderedPrompt)

namespace {

// The fallback covers a non-object, a missing key and a value of another type: "engine":7 gives
// the fallback, while "engine":"" stays empty.
std::string string_or(const Json& output, const char* key, std::string fallback) {
    auto it = output.is_object() ? output.find(key) : output.end();
    return it != output.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

// The slots first, then the two texts; the engine is the caller's.
std::expected<RenderedPrompt, std::string> read_answer(const Json& output) {
    // Decoding the slots first makes an answer of the wrong shape, such as null or an array, fail
    // here instead of passing as two empty texts.
    auto slots = prompt_slots_from_reply(output);
    if (!slots) return std::unexpected(fmt::format(msg::kBadSlots, slots.error()));
    return RenderedPrompt{string_or(output, "text", ""), string_or(output, "negative", ""), std::move(*slots)};
}

}  // namespace

PromptWorkerConfig prompt_worker_config(const kernel::Kernel& kernel) {
    auto setting = [&](std::string_view key, fs::path fallback) {
        auto value = kernel.config_value(key);
        return value && !value->empty() ? fs::path(*value) : fallback;
    };
    return {setting("prompt.worker_path", worker_task::prompt_worker_default_path()),
            setting("prompt.model_dir", worker_task::prompt_model_default_dir())};
}

std::expected<Json, std::string> run_prompt_worker(const Json& request, const fs::path& worker,
                                                   const fs::path& model_dir) {
    std::error_code ec;
    (void)fs::status(worker, ec);
    // Only a path whose status cannot be read stops here. A folder passes and fails later, when
    // the process is started.
    if (ec) return std::unexpected(fmt::format(msg::kWorkerMissing, worker.string()));

    worker_task::LineWorker job;
    job.worker = "prompt";
    job.exe = worker;
    job.cwd = paths::data_home_dir();
    job.gpu = false;
    job.label = msg::kWorkerLabel;
    // The shutdown line is handed over together with the request, so it does not wait for the
    // answer.
    job.lines = {vx::json::write(Json{{"cmd", "init"}, {"model_dir", model_dir.string()}}), vx::json::write(request),
                 R"({"cmd":"shutdown"})"};

    // Empty means no answer yet; otherwise it holds the output or the worker's own failure.
    std::optional<std::expected<Json, std::string>> answer;
    auto ended = worker_task::run_line_worker(job, [&](const Json& reply) {
        // "output" is tested before "status", so an object with both counts as a success. Looking
        // for the key rather than its value lets null be an answer.
        if (auto output = reply.find("output"); output != reply.end()) {
            answer = *output;
        } else if (auto status = reply.find("status"); status != reply.end() && *status == "error") {
            answer = std::unexpected(string_or(reply, "message", std::string(msg::kWorkerInternal)));
        }
        // A line such as {"status":"ready"} leaves the answer empty, and the reading goes on.
        return answer.has_value();
    });
    if (!ended) return std::unexpected(std::move(ended.error()));
    // An answer outranks a write error: a worker that replies and exits without taking the
    // shutdown line has still done its job.
    if (answer) return std::move(*answer);
    if (ended->write_error) return std::unexpected(fmt::format(msg::kWriteFailed, *ended->write_error));
    return std::unexpected(std::string(msg::kNoAnswer));
}

std::expected<OptimizeResult, std::string> parse_optimize_output(const Json& output) {
    auto read = read_answer(output);
    if (!read) return std::unexpected(std::move(read.error()));
    return OptimizeResult{std::move(read->positive), std::move(read->negative), std::move(read->slots),
                          string_or(output, "engine", "rules")};
}

std::expected<OptimizeResult, std::string> optimize_prompt(const kernel::Kernel& kernel, const std::string& text,
                                                           const std::string& negative, uint64_t seed) {
    const PromptWorkerConfig config = prompt_worker_config(kernel);
    const Json request = {{"cmd", "optimize"}, {"text", text}, {"negative", negative}, {"seed", seed}};
    auto output = run_prompt_worker(request, config.worker, config.model_dir);
    if (!output) return std::unexpected(std::move(output.error()));
    return parse_optimize_output(*output);
}

std::expected<OptimizeResult, std::string> optimize_ltx2_prompt(const kernel::Kernel& kernel,
                                                                const OptimizeRequest& params) {
    const std::string_view text = paths::trim_white_space(params.text);
    // Blank text is refused before any settings are read or a process is started.
    if (text.empty()) return std::unexpected(std::string(msg::kEmptyText));
    // Only absent values are replaced, so an explicit seed of 0 is sent as 0.
    return optimize_prompt(kernel, std::string(text), params.negative.value_or(""), params.seed.value_or(42));
}

std::expected<RenderedPrompt, std::string> render_optimized_prompt(const kernel::Kernel& kernel,
                                                                   const RenderRequest& params) {
    const PromptWorkerConfig config = prompt_worker_config(kernel);
    const Json request = {{"cmd", "render"},
                          {"slots", prompt_slots_to_json(params.slots)},
                          {"target", params.target.value_or("video")}};
    auto output = run_prompt_worker(request, config.worker, config.model_dir);
    if (!output) return std::unexpected(std::move(output.error()));
    return read_answer(*output);
}

}  // namespace vx::app::prompt
