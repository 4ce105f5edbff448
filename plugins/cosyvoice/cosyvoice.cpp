// The speech plugin's lifecycle. Initialising fails until the speech engine
// is linked in; shutting down releases whatever the model slots hold.
#include "vx/plugins/cosyvoice.h"

#include "vx/log.h"

namespace vx::plugins {

namespace {
constexpr std::string_view kTarget = "vexlume::plugins::cosyvoice";
}

std::expected<void, kernel::KernelError> TtsPlugin::initialize() {
    VX_INFO(kTarget, "[cosyvoice] Initializing CosyVoice2 pipeline...");
    return std::unexpected(kernel::KernelError::model_not_found("speech engine is not available in this build"));
}

std::expected<void, kernel::KernelError> TtsPlugin::shutdown() {
    VX_INFO(kTarget, "[cosyvoice] Shutting down, releasing models...");
    std::lock_guard lock(mutex_);
    models_loaded_ = false;
    return {};
}

bool TtsPlugin::models_loaded() const {
    std::lock_guard lock(mutex_);
    return models_loaded_;
}

std::shared_ptr<TtsPlugin> cosyvoice_plugin_new() { return std::make_shared<TtsPlugin>(); }

}  // namespace vx::plugins
