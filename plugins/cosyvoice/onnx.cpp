// ONNX Runtime sessions of the speech engine: one environment for the
// process, every session on the CPU provider with the memory arena off.
#include "vx/plugins/cosyvoice/onnx.h"

#include <fmt/format.h>
#include <onnxruntime_cxx_api.h>

#include "vx/plugins/cosyvoice/cosyvoice_messages.h"

namespace vx::plugins::cosyvoice {

namespace {
Ort::Env& environment() {
    static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "vexlume-cosyvoice");
    return env;
}
}  // namespace

OnnxSession::~OnnxSession() = default;

std::expected<OnnxSessionPtr, kernel::KernelError> load_onnx(const std::filesystem::path& path, OnnxGroup) {
    try {
        Ort::SessionOptions options;
        options.DisableCpuMemArena();
        auto out = std::make_shared<OnnxSession>();
        out->session = std::make_unique<Ort::Session>(environment(), path.c_str(), options);
        return out;
    } catch (const Ort::Exception& e) {
        return std::unexpected(
            kernel::KernelError::inference_failed(fmt::format(msg::kOnnxSession, path.string(), e.what())));
    }
}

}  // namespace vx::plugins::cosyvoice
