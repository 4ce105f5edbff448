// The ffmpeg plugin ("plugin-ffmpeg"): no state; initialising it checks that
// "ffmpeg -version" answers. Its two composition operations are declared for
// the plugin interface and refuse every call: the video tools run ffmpeg
// themselves (app/commands/video).
#pragma once

#include "vx/json.h"
#include "vx/kernel/kernel.h"

#include <optional>
#include <string>
#include <vector>

namespace vx::plugins {

class FfmpegPlugin final : public kernel::Plugin {
public:
    static constexpr kernel::PluginKind kKind = kernel::PluginKind::Ffmpeg;

    std::string id() const override { return "plugin-ffmpeg"; }
    std::string name() const override { return "FFmpeg Synthesis"; }
    std::string version() const override { return "0.1.0"; }
    std::string description() const override { return "Video/audio merging and compositing via FFmpeg"; }
    std::expected<void, kernel::KernelError> initialize() override;
    std::expected<void, kernel::KernelError> shutdown() override { return {}; }

    // Log, then fail with the inference error "… not yet implemented".
    std::expected<void, kernel::KernelError> merge_videos(const std::vector<std::string>& clips,
                                                          const std::string& output,
                                                          const std::optional<std::vector<std::string>>& texts);
    std::expected<void, kernel::KernelError> composite_audio(const std::string& video, const std::string& second,
                                                             const std::optional<std::string>& tts,
                                                             const std::optional<std::string>& bgm,
                                                             const Json& further = {});
};

}  // namespace vx::plugins
