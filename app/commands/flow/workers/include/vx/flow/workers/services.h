// The services panel's commands over the live-worker registry: list the
// registered workers with the GPU compute processes (and where each built-in
// worker program is looked for), stop one worker by its
// label or all of them, and end a process by pid when it is one of ours (a
// registered worker, a GPU compute process or a leftover worker).
#pragma once

#include "vx/flow/resources/nvidia_smi.h"
#include "vx/flow/workers/run_context.h"
#include "vx/flow/workers/service_dir.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace vx::app {

// One built-in worker program: where it is run from (its setting's command,
// else its place under the data home) and whether an executable file is there.
struct WorkerProgram {
    std::string worker;
    std::string program;
    bool found = false;
    bool operator==(const WorkerProgram&) const = default;
};
VX_RECORD(WorkerProgram, vx::field("worker", &WorkerProgram::worker), vx::field("program", &WorkerProgram::program),
          vx::field("found", &WorkerProgram::found))
VX_RECORD_EXTERN(WorkerProgram)

// The reply of flow_list_services.
struct ServiceList {
    std::vector<LiveWorker> live;       // oldest started_ms first
    std::vector<GpuProcess> gpu_procs;  // in the order the driver printed them
    std::vector<WorkerProgram> workers;  // the built-in workers, in a fixed order
    bool operator==(const ServiceList&) const = default;
};
VX_RECORD(ServiceList, vx::field("live", &ServiceList::live), vx::field("gpu_procs", &ServiceList::gpu_procs),
          vx::field("workers", &ServiceList::workers).defaulted())
VX_RECORD_EXTERN(ServiceList)

// The built-in workers' programs as a run would start them.
std::vector<WorkerProgram> worker_programs(const flow::SettingLookup& setting, const std::filesystem::path& data_home);

// Ends the process and its descendants; the outcome is ignored.
void kill_worker_tree(uint32_t pid);

ServiceList flow_list_services(const ServiceDir& dir);
std::expected<std::string, std::string> flow_stop_service(ServiceDir& dir, const std::string& worker);
// How many entries were taken out (with or without pid).
uint64_t flow_stop_all_services(ServiceDir& dir);
// Checks the pid against the process-wide registry, the GPU processes and the
// leftover workers, in that order.
std::expected<std::string, std::string> flow_kill_process(uint32_t pid);

}  // namespace vx::app
