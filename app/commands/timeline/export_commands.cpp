// The export entries around the pipeline: CPU gate, task registration, the
// pool job and the replies; and the status and cancel commands.
#include "vx/timeline/export_commands.h"

#include "vx/flow/resources/cpu_slot.h"
#include "vx/task.h"
#include "vx/timeline/timeline_messages.h"

#include <fmt/format.h>

namespace vx::app::timeline {
namespace {

// The background job gets this value instead of a reference to the SynthesisState.
ExportContext context_of(AppHandle app, SynthesisState& state, const std::string& id) {
    return ExportContext{app, id, state.tasks, state.cancels};
}

// Runs the export on its own pool thread and waits for it; an exception that
// ends the job becomes "渲染线程异常: {}" and leaves the record as it was.
std::expected<VideoInfo, ExportStop> run_on_pool(ExportContext ctx, ExportJob job, ExportOptions options) {
    // The closure takes over context, job and options, so the pool thread uses nothing that
    // belongs to the caller's stack.
    auto task = vx::spawn("timeline-export", [ctx = std::move(ctx), job = std::move(job),
                                              options = std::move(options)] { return run_export(job, ctx, options); });
    auto r = task.get();
    // The false marks the stop as not cancelled, so timeline_export replies with this message and
    // not with the text for a cancel.
    if (!r) return std::unexpected(ExportStop{false, fmt::format(msg::kJobEndedAbnormally, r.error())});
    return std::move(*r);
}

}  // namespace

std::expected<Json, std::string> timeline_export(AppHandle app, SynthesisState& state, ExportJob job,
                                                 const ExportOptions& options) {
    auto admission = cpu::admit_cpu_job(std::string(msg::kCpuLabel));
    // A refusal returns before the record is put, so a job that was not admitted leaves no task
    // behind.
    if (!admission) return std::unexpected(admission.error());
    // Copied first because the job is moved away below, while the id is still needed for the
    // context and for a failure.
    const std::string id = job.taskId;
    // Registered before the wait, so the task's status can be asked for while it is queued.
    state.tasks->put(new_export_task(id));
    auto slot = cpu::wait_cpu_slot(std::move(*admission));
    if (!slot) {
        // The record exists by now, so a failed wait must be entered there as well as returned.
        state.tasks->fail(id, slot.error());
        return std::unexpected(slot.error());
    }
    auto outcome = run_on_pool(context_of(app, state, id), std::move(job), options);
    slot->release();
    if (outcome) return vx::to_json_value(*outcome);
    if (outcome.error().cancelled) return std::unexpected(std::string(msg::kCancelled));
    return std::unexpected(outcome.error().message);
}

std::expected<TaskProgress, std::string> export_timeline_task(SynthesisState& state, AppHandle app, ExportJob job,
                                                              ExportOptions options) {
    auto admission = cpu::admit_cpu_job(std::string(msg::kCpuLabel));
    if (!admission) return std::unexpected(admission.error());
    const std::string id = job.taskId;
    // The caller gets this copy of the starting state; later progress is read through
    // timeline_export_status.
    TaskProgress record = new_export_task(id);
    state.tasks->put(record);
    spawn_background("timeline-export-task",
                     [admission = std::move(*admission), ctx = context_of(app, state, id), job = std::move(job),
                      options = std::move(options)]() mutable {
                         // The wait happens on the background thread, so the command answers
                         // without waiting for a free slot.
                         auto slot = cpu::wait_cpu_slot(std::move(admission));
                         if (!slot) {
                             // The reply has already been sent or soon will be, so the record is
                             // where this failure can be seen.
                             ctx.tasks->fail(ctx.task_id, slot.error());
                             return;
                         }
                         (void)run_on_pool(ctx, std::move(job), std::move(options));
                         slot->release();
                     });
    return record;
}

std::optional<TaskProgress> timeline_export_status(const SynthesisState& state, const std::string& task_id) {
    return state.tasks->get(task_id);
}

// The request goes to the same cancels that context_of hands to the export, so the id must be the
// job's taskId.
void cancel_synthesis(SynthesisState& state, const std::string& task_id) { state.cancels->request(task_id); }

}  // namespace vx::app::timeline
