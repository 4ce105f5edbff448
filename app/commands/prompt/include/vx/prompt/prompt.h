// The prompt worker and what runs on it: where the worker and its model
// folder are, one session (init, request and shutdown lines, the first
// answer line), prompt optimisation and rendering a prompt from its slots,
// and the two answers they give.
#pragma once

#include "vx/json.h"
#include "vx/kernel/kernel.h"
#include "vx/record.h"
#include "vx/requests/prompt.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace vx::app::prompt {

// The answer of an optimisation.
struct OptimizeResult {
    std::string positive;
    std::string negative;
    PromptSlots slots;
    std::string engine;
    bool operator==(const OptimizeResult&) const = default;
};
VX_RECORD(OptimizeResult,
    vx::field("positive", &OptimizeResult::positive),
    vx::field("negative", &OptimizeResult::negative),
    vx::field("slots", &OptimizeResult::slots),
    vx::field("engine", &OptimizeResult::engine))
VX_RECORD_EXTERN(OptimizeResult)

// The answer of a render.
struct RenderedPrompt {
    std::string positive;
    std::string negative;
    PromptSlots slots;
    bool operator==(const RenderedPrompt&) const = default;
};
VX_RECORD(RenderedPrompt,
    vx::field("positive", &RenderedPrompt::positive),
    vx::field("negative", &RenderedPrompt::negative),
    vx::field("slots", &RenderedPrompt::slots))
VX_RECORD_EXTERN(RenderedPrompt)

struct PromptWorkerConfig {
    std::filesystem::path worker;
    std::filesystem::path model_dir;
};

// "prompt.worker_path" and "prompt.model_dir" when set and not empty (used
// untrimmed), else the built-in locations under the data home. Read afresh
// on every call.
PromptWorkerConfig prompt_worker_config(const kernel::Kernel& kernel);

// One worker process for one request: a slot without the GPU (listed as
// "prompt"), run in the data home with stderr discarded, fed the init line,
// the request and the shutdown line (compact JSON, non-ASCII unescaped).
// The first stdout object holding "output" (null included) gives that
// value; one with "status":"error" gives its string "message" or "prompt
// worker 内部错误" as the failure. Output after the answer is drained, never
// read; a line that is not UTF-8 ends the reading. Returns after the exit.
std::expected<Json, std::string> run_prompt_worker(const Json& request, const std::filesystem::path& worker,
                                                   const std::filesystem::path& model_dir);

// A worker answer read as an optimisation: the slots first (failing with
// "worker 槽位解析失败: {}"), "text" and "negative" when strings (else ""),
// "engine" when a string (else "rules").
std::expected<OptimizeResult, std::string> parse_optimize_output(const Json& output);

// {"cmd":"optimize","text","negative","seed"} on the worker. The caller trims text.
std::expected<OptimizeResult, std::string> optimize_prompt(const kernel::Kernel& kernel, const std::string& text,
                                                           const std::string& negative, uint64_t seed);

// The commands: the text trimmed ("描述不能为空" when blank), negative "" and
// seed 42 by default; render sends all twelve slots and the target ("video"
// when none).
std::expected<OptimizeResult, std::string> optimize_ltx2_prompt(const kernel::Kernel& kernel,
                                                                const OptimizeRequest& params);
std::expected<RenderedPrompt, std::string> render_optimized_prompt(const kernel::Kernel& kernel,
                                                                   const RenderRequest& params);

}  // namespace vx::app::prompt
