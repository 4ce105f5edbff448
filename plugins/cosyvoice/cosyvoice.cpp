// The speech plugin's lifecycle and operations. Initialising and synthesis
// fail until the speech engine is linked in; shutting down releases whatever
// the model slots hold; the built-in voices are listed in every state.
#include "vx/plugins/cosyvoice.h"

#include "vx/log.h"

namespace vx::plugins {

namespace {
constexpr std::string_view kTarget = "vexlume::plugins::cosyvoice";

kernel::KernelError no_engine() {
    return kernel::KernelError::model_not_found("speech engine is not available in this build");
}
}  // namespace

std::expected<void, kernel::KernelError> CosyVoicePlugin::initialize() {
    VX_INFO(kTarget, "[cosyvoice] Initializing CosyVoice2 pipeline...");
    return std::unexpected(no_engine());
}

std::expected<void, kernel::KernelError> CosyVoicePlugin::shutdown() {
    VX_INFO(kTarget, "[cosyvoice] Shutting down, releasing models...");
    std::lock_guard lock(mutex_);
    models_loaded_ = false;
    return {};
}

TtsPlugin::Result<TtsAudio> CosyVoicePlugin::synthesize(TTSRequest, std::stop_token) {
    return std::unexpected(no_engine());
}

TtsPlugin::Result<TtsAudio> CosyVoicePlugin::synthesize_stream(TTSRequest, TtsChunkSink, std::stop_token) {
    return std::unexpected(no_engine());
}

std::vector<VoiceInfo> CosyVoicePlugin::list_voices() const {
    return {{"zero_shot_female", "女声克隆", "Female", "zh-CN"},
            {"zero_shot_male", "男声克隆", "Male", "zh-CN"},
            {"zero_shot_en_female", "English Female", "Female", "en-US"},
            {"zero_shot_en_male", "English Male", "Male", "en-US"}};
}

bool CosyVoicePlugin::models_loaded() const {
    std::lock_guard lock(mutex_);
    return models_loaded_;
}

std::shared_ptr<CosyVoicePlugin> cosyvoice_plugin_new() { return std::make_shared<CosyVoicePlugin>(); }

}  // namespace vx::plugins
