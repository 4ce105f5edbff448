// ONNX Runtime sessions of the speech engine: one process-wide environment,
// every session on the CPU provider with its memory arena off. The "GPU"
// group keeps its name in the log, though no GPU provider exists here.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "vx/kernel/error.h"

namespace Ort {
struct Session;
}

namespace vx::plugins::cosyvoice {

struct OnnxSession {
    std::unique_ptr<Ort::Session> session;
    ~OnnxSession();
};
using OnnxSessionPtr = std::shared_ptr<OnnxSession>;

enum class OnnxGroup { Gpu, Cpu };

// A session computing on `threads` threads (0: tensor::engine_threads()); the
// inference variant on failure: "create session {}: {}" with the path and
// ONNX Runtime's text.
std::expected<OnnxSessionPtr, kernel::KernelError> load_onnx(const std::filesystem::path& path, OnnxGroup group,
                                                             int threads = 0);

// One input by name (f32, int32 or int64), its values C order for `shape`.
struct OnnxInput {
    const char* name;
    std::variant<std::span<const float>, std::span<const int32_t>, std::span<const int64_t>> values;
    std::vector<int64_t> shape;
};
// An output read as f32 (`values`), or as int32 (`ids`) by run_onnx_ids.
struct OnnxOutput {
    std::vector<int64_t> shape;
    std::vector<float> values;
    std::vector<int32_t> ids;
};
// Where a run failed: building input `index`, the run itself, or reading
// output `index` (also when the session gives fewer outputs than asked).
struct OnnxFailure {
    enum class Step { Input, Run, Output } step;
    size_t index = 0;
    std::string text;
};

// Runs with the inputs in order and returns the first `outputs` outputs by
// position as f32. A stop request ends a running session early.
std::expected<std::vector<OnnxOutput>, OnnxFailure> run_onnx(const OnnxSession& session,
                                                             std::span<const OnnxInput> inputs, size_t outputs,
                                                             std::stop_token stop = {});
// The inference error of a failed run, with the stage's text for the step:
// one text per input in order, then the run's and the read-out's.
template <const std::string_view& Run, const std::string_view& Extract, const std::string_view&... Inputs>
kernel::KernelError onnx_error(const OnnxFailure& e) {
    std::string text = e.text;
    switch (e.step) {
        case OnnxFailure::Step::Input: {
            size_t i = 0;
            ((i++ == e.index ? (void)(text = fmt::format(Inputs, e.text)) : (void)0), ...);
            break;
        }
        case OnnxFailure::Step::Run: text = fmt::format(Run, e.text); break;
        case OnnxFailure::Step::Output: text = fmt::format(Extract, e.text); break;
    }
    return kernel::KernelError::inference_failed(std::move(text));
}

// The same with the first output read as int32 (ids).
std::expected<OnnxOutput, OnnxFailure> run_onnx_ids(const OnnxSession& session, std::span<const OnnxInput> inputs,
                                                    std::stop_token stop = {});

}  // namespace vx::plugins::cosyvoice
