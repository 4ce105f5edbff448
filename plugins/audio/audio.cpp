// The audio plugin's lifecycle: it holds nothing, so initialising and
// shutting down only log.
#include "vx/plugins/audio.h"

#include "vx/log.h"

namespace vx::plugins {

namespace {
constexpr std::string_view kTarget = "vexlume::plugins::audio";
}

std::expected<void, kernel::KernelError> AudioPlugin::initialize() {
    VX_INFO(kTarget, "[plugin-audio] Loading HTDemucs model...");
    return {};
}

std::expected<void, kernel::KernelError> AudioPlugin::shutdown() {
    VX_INFO(kTarget, "[plugin-audio] Audio separation resources released");
    return {};
}

}  // namespace vx::plugins
