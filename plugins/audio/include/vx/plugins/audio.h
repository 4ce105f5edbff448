// The audio-separation plugin ("plugin-audio"): no state; vocal/background
// separation grows here.
#pragma once

#include "vx/kernel/kernel.h"

namespace vx::plugins {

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
};

}  // namespace vx::plugins
