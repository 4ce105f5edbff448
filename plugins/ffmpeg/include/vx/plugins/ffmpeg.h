// The ffmpeg plugin ("plugin-ffmpeg"): no state; initialising it checks that
// "ffmpeg -version" answers. Merging and compositing grow here.
#pragma once

#include "vx/kernel/kernel.h"

namespace vx::plugins {

class FfmpegPlugin final : public kernel::Plugin {
public:
    static constexpr kernel::PluginKind kKind = kernel::PluginKind::Ffmpeg;

    std::string id() const override { return "plugin-ffmpeg"; }
    std::string name() const override { return "FFmpeg Synthesis"; }
    std::string description() const override { return "Video/audio merging and compositing via FFmpeg"; }
    std::expected<void, kernel::KernelError> initialize() override;
    std::expected<void, kernel::KernelError> shutdown() override { return {}; }
};

}  // namespace vx::plugins
