// The pipeline plugin's lifecycle: it holds only a weak kernel reference,
// so initialising and shutting down only log.
#include "vx/plugins/pipeline.h"

#include "vx/log.h"

namespace vx::plugins {

namespace {
constexpr std::string_view kTarget = "vexlume::plugins::pipeline";
}

std::expected<void, kernel::KernelError> PipelinePlugin::initialize() {
    VX_INFO(kTarget, "[plugin-pipeline] Pipeline orchestrator initialized");
    return {};
}

std::expected<void, kernel::KernelError> PipelinePlugin::shutdown() {
    VX_INFO(kTarget, "[plugin-pipeline] Pipeline orchestrator shut down");
    return {};
}

}  // namespace vx::plugins
