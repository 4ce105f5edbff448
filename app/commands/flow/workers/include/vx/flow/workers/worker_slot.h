// What a worker-driving job holds for the whole life of its worker process:
// the GPU gate when the job needs the GPU (after the memory check), its
// entry in ServiceDir once the process is bound, and the process tree, which
// ends when the slot is dropped. A slot without a process is valid.
#pragma once

#include "vx/flow/resources/gpu_gate.h"
#include "vx/flow/workers/service_dir.h"

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace vx::app {

class WorkerSlot {
public:
    WorkerSlot() = default;
    WorkerSlot(WorkerSlot&&) noexcept = default;
    WorkerSlot& operator=(WorkerSlot&& other) noexcept;
    WorkerSlot(const WorkerSlot&) = delete;
    WorkerSlot& operator=(const WorkerSlot&) = delete;
    ~WorkerSlot() { release(); }

    // Removes the registry entry (when its pid is still ours), ends the bound
    // process tree if it still runs, then releases the gate.
    void release();

    const std::string& worker() const { return worker_; }
    const std::string& execution_id() const { return execution_id_; }
    const std::string& cmd() const { return cmd_; }
    std::optional<uint32_t> pid() const { return pid_; }
    bool holds_gpu() const { return gpu_.has_value() && gpu_->held(); }

private:
    friend std::expected<WorkerSlot, std::string> acquire_worker_slot(std::string, std::string, std::string, bool,
                                                                      std::stop_token);
    friend void track_worker_process(WorkerSlot&, std::optional<uint32_t>, std::shared_ptr<ServiceDir>);
    std::string worker_;
    std::string execution_id_;
    std::string cmd_;
    std::optional<uint32_t> pid_;
    std::optional<GpuGuard> gpu_;
    // Stands in for a kill-on-close job: the bound process and the executable
    // it must still run for the drop to end its tree (a pid reused by another
    // program is never hit).
    struct Job {
        pid_t pid = 0;
        std::filesystem::path exe;
    };
    std::optional<Job> job_;
    std::shared_ptr<ServiceDir> services_;
};

// The gate parameters every slot waits with; process-wide, tests shorten the
// wait. Set before any slot is asked for.
GpuGateParams& worker_gate_params();

// Takes the GPU gate under `worker` and checks the free memory for that
// worker when needs_gpu is set (the gate is released again on a refusal);
// without it the slot is granted at once.
std::expected<WorkerSlot, std::string> acquire_worker_slot(std::string worker, std::string execution_id,
                                                           std::string cmd, bool needs_gpu,
                                                           std::stop_token stop = {});

// Binds the started worker: records its pid, ties its process tree to the
// slot and registers it in `services` with gpu = whether the slot holds the
// gate and started_ms = now. Without a pid nothing is bound. When the
// process's executable cannot be read (it is gone, or not ours) the tree is
// not tied, since a later kill could hit a reused pid, and a warning is
// logged; the entry is registered all the same.
void track_worker_process(WorkerSlot& slot, std::optional<uint32_t> pid,
                          std::shared_ptr<ServiceDir> services = process_service_dir());

}  // namespace vx::app
