// The pipeline-orchestrator plugin ("plugin-pipeline"): holds the kernel whose
// `pipelines` table it reads. Starting a pipeline is not carried out yet;
// the status of a project's pipeline is read from its stored row.
#pragma once

#include "vx/kernel/kernel.h"

#include <optional>
#include <string>

namespace vx::plugins {

// The steps of a pipeline, from the script to the final video. A stored row
// is always reported at the first one: its step text is not interpreted.
enum class PipelineStep { ScriptAnalysis, Storyboard, Images, Speech, Videos, Composite, Done };

struct PipelineStatus {
    std::string project_id;
    PipelineStep step = PipelineStep::ScriptAnalysis;
    float progress = 0;
    std::optional<std::string> error;
    bool operator==(const PipelineStatus&) const = default;
};

class PipelinePlugin final : public kernel::Plugin {
public:
    static constexpr kernel::PluginKind kKind = kernel::PluginKind::Pipeline;
    template <class T>
    using Result = std::expected<T, kernel::KernelError>;

    explicit PipelinePlugin(const kernel::Kernel& kernel) : kernel_(kernel.weak()) {}
    // Without a kernel: status answers "Kernel not attached".
    PipelinePlugin() = default;

    std::string id() const override { return "plugin-pipeline"; }
    std::string name() const override { return "Pipeline Orchestrator"; }
    std::string description() const override { return "State machine driving the full pipeline: script → final video"; }
    std::expected<void, kernel::KernelError> initialize() override;
    std::expected<void, kernel::KernelError> shutdown() override;

    // Always fails: "Pipeline not yet implemented". Touches nothing.
    Result<void> start(const std::string& project_id);
    // The first stored row of the project. A query that fails (a NULL or
    // text progress, a non-text error) counts as no row: "No pipeline found".
    // Without an open database: Internal "Database not available".
    Result<PipelineStatus> status(const std::string& project_id);

    std::optional<kernel::Kernel> kernel() const { return kernel_.lock(); }

private:
    kernel::WeakKernel kernel_;
};

}  // namespace vx::plugins
