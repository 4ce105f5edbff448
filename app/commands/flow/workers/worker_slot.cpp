// Worker slots: gate + memory check on the way in; registry removal, gate
// removal, the process-tree end and the gate release (in that order) on the
// way out.
#include "vx/flow/workers/worker_slot.h"

#include "vx/flow/resources/vram_check.h"
#include "vx/flow/workers/workers_messages.h"
#include "vx/log.h"
#include "vx/proc_list.h"
#include "vx/process.h"

namespace vx::app {

WorkerSlot& WorkerSlot::operator=(WorkerSlot&& other) noexcept {
    if (this != &other) {
        release();
        worker_ = std::move(other.worker_);
        execution_id_ = std::move(other.execution_id_);
        cmd_ = std::move(other.cmd_);
        pid_ = std::exchange(other.pid_, std::nullopt);
        gpu_ = std::exchange(other.gpu_, std::nullopt);
        job_ = std::exchange(other.job_, std::nullopt);
        services_ = std::move(other.services_);
    }
    return *this;
}

void WorkerSlot::release() {
    if (services_) {
        service_dir_remove(*services_, worker_, pid_);
        services_.reset();
    }
    worker_.clear();
    execution_id_.clear();
    cmd_.clear();
    // The tree ends before the gate is returned, so the next GPU job never
    // starts beside a worker that is still running.
    if (auto job = std::exchange(job_, std::nullopt))
        (void)kill_process_tree(job->pid, KillTreeOptions{job->exe});
    pid_.reset();
    gpu_.reset();
}

GpuGateParams& worker_gate_params() {
    static GpuGateParams params;
    return params;
}

std::expected<WorkerSlot, std::string> acquire_worker_slot(std::string worker, std::string execution_id,
                                                           std::string cmd, bool needs_gpu, std::stop_token stop) {
    WorkerSlot slot;
    if (needs_gpu) {
        auto guard = acquire_gpu_gate(gpu_gate(), worker, stop, worker_gate_params());
        if (!guard) return std::unexpected(std::move(guard.error()));
        if (auto refusal = vram_shortfall_for_worker(worker)) return std::unexpected(std::move(*refusal));
        slot.gpu_ = std::move(*guard);
    }
    slot.worker_ = std::move(worker);
    slot.execution_id_ = std::move(execution_id);
    slot.cmd_ = std::move(cmd);
    return slot;
}

void track_worker_process(WorkerSlot& slot, std::optional<uint32_t> pid, std::shared_ptr<ServiceDir> services) {
    if (!pid) return;
    slot.pid_ = pid;
    // The executable is read while the process surely still exists, so the
    // drop can tell it from a later process that reuses the pid.
    auto entry = read_user_process(static_cast<pid_t>(*pid));
    if (entry && !entry->exe.empty())
        slot.job_ = WorkerSlot::Job{static_cast<pid_t>(*pid), entry->exe};
    else
        VX_WARN("vexlume::flow", flow::msg::kJobAssignFailed, slot.worker_, *pid);
    LiveWorker live;
    live.worker = slot.worker_;
    live.execution_id = slot.execution_id_;
    live.cmd = slot.cmd_;
    live.pid = pid;
    live.started_ms = unix_now_ms();
    live.gpu = slot.holds_gpu();
    if (services) service_dir_register(*services, std::move(live));
    slot.services_ = std::move(services);
}

}  // namespace vx::app
