// ONNX Runtime sessions of the speech engine: one process-wide environment,
// every session on the CPU provider with its memory arena off. The "GPU"
// group keeps its name in the log, though no GPU provider exists here.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>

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

}  // namespace vx::plugins::cosyvoice
