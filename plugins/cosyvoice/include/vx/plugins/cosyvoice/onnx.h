// ONNX Runtime sessions of the speech engine: one process-wide environment,
// every session on the CPU provider with its memory arena off. The "GPU"
// group keeps its name in the log, though no GPU provider exists here.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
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

// The inference variant on failure: "create session {}: {}" with the path
// and ONNX Runtime's text.
std::expected<OnnxSessionPtr, kernel::KernelError> load_onnx(const std::filesystem::path& path, OnnxGroup group);

// One f32 input by name, its values C order for `shape`.
struct OnnxInput {
    const char* name;
    std::span<const float> values;
    std::vector<int64_t> shape;
};
struct OnnxOutput {
    std::vector<int64_t> shape;
    std::vector<float> values;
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

}  // namespace vx::plugins::cosyvoice
