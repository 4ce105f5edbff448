// The pipeline-orchestrator plugin ("plugin-pipeline"): holds the kernel whose
// `pipelines` table it reads. Starting and reporting runs grow here.
#pragma once

#include "vx/kernel/kernel.h"

#include <optional>

namespace vx::plugins {

class PipelinePlugin final : public kernel::Plugin {
public:
    static constexpr kernel::PluginKind kKind = kernel::PluginKind::Pipeline;

    explicit PipelinePlugin(const kernel::Kernel& kernel) : kernel_(kernel.weak()) {}

    std::string id() const override { return "plugin-pipeline"; }
    std::string name() const override { return "Pipeline Orchestrator"; }
    std::string description() const override { return "State machine driving the full pipeline: script → final video"; }
    std::expected<void, kernel::KernelError> initialize() override;
    std::expected<void, kernel::KernelError> shutdown() override;

    std::optional<kernel::Kernel> kernel() const { return kernel_.lock(); }

private:
    kernel::WeakKernel kernel_;
};

}  // namespace vx::plugins
