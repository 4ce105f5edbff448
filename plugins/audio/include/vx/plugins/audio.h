// The audio-separation plugin ("plugin-audio"): no state; vocal/background
// separation is not carried out yet and fails with a fixed text.
#pragma once

#include "vx/kernel/kernel.h"

#include <string>

namespace vx::plugins {

// What a separation yields: the two stems written.
struct SeparationResult {
    std::string vocals_path;
    std::string background_path;
};

class AudioPlugin final : public kernel::Plugin {
public:
    static constexpr kernel::PluginKind kKind = kernel::PluginKind::Audio;

    std::string id() const override { return "plugin-audio"; }
    std::string name() const override { return "HTDemucs Audio Separator"; }
    std::string description() const override {
        return "HTDemucs vocal/background separation via ONNX/stem-splitter-core";
    }
    std::expected<void, kernel::KernelError> initialize() override;
    std::expected<void, kernel::KernelError> shutdown() override;

    // Always fails: "Audio separation not yet implemented"; `input` is not opened.
    std::expected<SeparationResult, kernel::KernelError> separate(const std::string& input);
};

}  // namespace vx::plugins
