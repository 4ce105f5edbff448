// The speech-engine plugin (registered as "plugin-tts", reports itself as
// "plugin-cosyvoice"): its model slots, empty until initialised, and its
// built-in voices. No engine is linked yet, so initialising it reports the
// models as not found and a synthesis fails the same way.
#pragma once

#include "vx/plugins/tts.h"

#include <memory>
#include <mutex>

namespace vx::plugins {

class CosyVoicePlugin final : public TtsPlugin {
public:
    std::string id() const override { return "plugin-cosyvoice"; }
    std::string name() const override { return "CosyVoice2"; }
    std::string description() const override { return "CosyVoice2 zero-shot multi-lingual TTS (Apache 2.0)"; }
    std::expected<void, kernel::KernelError> initialize() override;
    std::expected<void, kernel::KernelError> shutdown() override;

    Result<TtsAudio> synthesize(TTSRequest request, std::stop_token stop = {}) override;
    Result<TtsAudio> synthesize_stream(TTSRequest request, TtsChunkSink sink, std::stop_token stop = {}) override;
    // The four built-in voices, in their order.
    std::vector<VoiceInfo> list_voices() const override;

    bool models_loaded() const;

private:
    mutable std::mutex mutex_;
    bool models_loaded_ = false;  // stands for the model slots until the engine lands
};

// Every model slot empty; reads no file and cannot fail. (Shared: the object
// holds its own lock and is never moved.)
std::shared_ptr<CosyVoicePlugin> cosyvoice_plugin_new();

}  // namespace vx::plugins
