// Workers left over from an earlier run: the processes of our user whose
// executable is a worker of this installation ("vexlume-<name>-worker" under
// the data home's worker folders) and that no running instance of the program
// owns any more. They are killed with their process trees at start-up.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vx::app {

struct WorkerProcess {
    pid_t pid = 0;
    std::string name;           // the executable's file name, case kept
    std::filesystem::path exe;  // its full path
    bool exe_deleted = false;   // replaced or removed since it started (an update)
};

struct StaleWorkerParams {
    // Folders under which this installation's worker executables live.
    std::vector<std::filesystem::path> worker_roots;
    // File name of the program's own executable: a process running it is an
    // instance, and workers below it are that instance's own.
    std::string instance_name = "vexlume";
};
// <data home>/worker and <data home>/target/release.
StaleWorkerParams stale_worker_default_params();

// "vexlume-" ... "-worker" in ASCII case-insensitive form (the two may share
// the hyphen: "vexlume-worker" matches).
bool is_worker_name(std::string_view name);

// Workers of our user whose executable lies under one of the worker roots,
// in pid order.
std::vector<WorkerProcess> list_worker_processes(const StaleWorkerParams& params);

// Kills, one after the other, each listed worker that has no running
// instance of the program (nor this process) among its ancestors, logging
// each; returns how many were killed.
std::size_t kill_stale_workers(const StaleWorkerParams& params);
std::size_t kill_stale_workers();

}  // namespace vx::app
