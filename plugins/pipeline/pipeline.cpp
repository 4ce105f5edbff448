// The pipeline plugin: its lifecycle (log lines only), the start that is not
// carried out yet, and the status read from the kernel database. The kernel
// is held weakly: the registry owns this object and must not be owned back.
#include "vx/plugins/pipeline.h"

#include "vx/log.h"

namespace vx::plugins {

namespace {
constexpr std::string_view kTarget = "vexlume::plugins::pipeline";
constexpr std::string_view kStatusSql = "SELECT current_step, status, progress, error FROM pipelines WHERE project_id = ?1";
}  // namespace

std::expected<void, kernel::KernelError> PipelinePlugin::initialize() {
    VX_INFO(kTarget, "[plugin-pipeline] Pipeline orchestrator initialized");
    return {};
}

std::expected<void, kernel::KernelError> PipelinePlugin::shutdown() {
    VX_INFO(kTarget, "[plugin-pipeline] Pipeline orchestrator shut down");
    return {};
}

PipelinePlugin::Result<void> PipelinePlugin::start(const std::string& project_id) {
    VX_INFO(kTarget, "[plugin-pipeline] Starting pipeline for project: {}", project_id);
    return std::unexpected(kernel::KernelError::inference_failed("Pipeline not yet implemented"));
}

PipelinePlugin::Result<PipelineStatus> PipelinePlugin::status(const std::string& project_id) {
    VX_INFO(kTarget, "[plugin-pipeline] Status for project: {}", project_id);
    auto k = kernel();
    if (!k) return std::unexpected(kernel::KernelError::internal("Kernel not attached"));
    auto db = k->db();
    if (!db) return std::unexpected(kernel::KernelError::internal("Database not available"));
    kernel::RowReader<PipelineStatus> read = [&](const kernel::Row& row) -> std::expected<PipelineStatus, std::string> {
        auto progress = row.real(2);
        if (!progress) return std::unexpected(progress.error());
        auto error = row.optional_text(3);
        if (!error) return std::unexpected(error.error());
        return PipelineStatus{project_id, PipelineStep::ScriptAnalysis, static_cast<float>(*progress), *error};
    };
    auto rows = kernel::db_query(*db, kStatusSql, {project_id}, read);
    if (!rows || rows->empty()) return std::unexpected(kernel::KernelError::invalid_parameter("No pipeline found"));
    return rows->front();
}

}  // namespace vx::plugins
