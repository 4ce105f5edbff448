// The speech-engine plugin (registered as "plugin-tts", reports itself as
// "plugin-cosyvoice"): its model slots, empty until initialised. No engine is
// linked yet, so initialising it reports the models as not found.
#pragma once

#include "vx/kernel/kernel.h"

#include <memory>
#include <mutex>

namespace vx::plugins {

class TtsPlugin final : public kernel::Plugin {
public:
    static constexpr kernel::PluginKind kKind = kernel::PluginKind::Tts;

    std::string id() const override { return "plugin-cosyvoice"; }
    std::string name() const override { return "CosyVoice2"; }
    std::string description() const override { return "CosyVoice2 zero-shot multi-lingual TTS (Apache 2.0)"; }
    std::expected<void, kernel::KernelError> initialize() override;
    std::expected<void, kernel::KernelError> shutdown() override;

    bool models_loaded() const;

private:
    mutable std::mutex mutex_;
    bool models_loaded_ = false;  // stands for the model slots until the engine lands
};

// Every model slot empty; reads no file and cannot fail. (Shared: the object
// holds its own lock and is never moved.)
std::shared_ptr<TtsPlugin> cosyvoice_plugin_new();

}  // namespace vx::plugins
