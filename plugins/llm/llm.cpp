// The chat-completions plugin's lifecycle and kernel attachment. The kernel
// is held weakly: the registry owns this object and must not be owned back.
#include "vx/plugins/llm.h"

#include "vx/log.h"

namespace vx::plugins {

namespace {
constexpr std::string_view kTarget = "vexlume::plugins::llm";
}

std::expected<void, kernel::KernelError> LlmPlugin::initialize() {
    auto k = kernel();
    std::string model = k ? k->config_value("llm.model").value_or("") : "";
    VX_INFO(kTarget, "[plugin-llm] DeepSeek plugin initialized (model: {})", model);
    return {};
}

std::expected<void, kernel::KernelError> LlmPlugin::shutdown() {
    VX_INFO(kTarget, "[plugin-llm] DeepSeek plugin shut down");
    return {};
}

LlmPlugin attach_kernel(LlmPlugin plugin, const kernel::Kernel& kernel) {
    plugin.kernel_ = kernel.weak();
    return plugin;
}

}  // namespace vx::plugins
