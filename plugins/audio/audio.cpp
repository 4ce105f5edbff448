// The audio plugin: it holds nothing, so initialising and shutting down only
// log, and a separation fails after its log line.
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

std::expected<SeparationResult, kernel::KernelError> AudioPlugin::separate(const std::string& input) {
    VX_INFO(kTarget, "[plugin-audio] separate: input='{}'", input);
    return std::unexpected(kernel::KernelError::inference_failed("Audio separation not yet implemented"));
}

}  // namespace vx::plugins
