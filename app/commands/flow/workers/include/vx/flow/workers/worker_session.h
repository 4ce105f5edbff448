// Worker sessions of a flow run: a worker process started on first use,
// spoken to in JSON lines (optional init line, one task line per call, the
// shutdown line) and kept for the rest of the run; plus session control
// (stop one, stop the GPU sessions but one, drain all, free the GPU before
// training). A GPU session holds the process-wide GPU gate until its
// process is gone. A session whose task was abandoned (cancel or time-out)
// is out of step with its worker: it is killed, never reused.
#pragma once

#include "vx/flow/workers/run_context.h"
#include "vx/flow/workers/worker_io.h"
#include "vx/process.h"

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vx::app::flow {

// One worker process of a session, with everything it holds. Destroying it
// untracks the pid, removes the service record, kills the process group if
// it still runs, and only then releases the GPU gate.
struct WorkerProcess {
    std::string name;
    Process child;
    std::filesystem::path log_path;
    LogFollower log;
    std::optional<uint32_t> pid;
    SharedPids pids;
    std::shared_ptr<ServiceDir> services;
    std::optional<GpuGuard> gpu;

    WorkerProcess(std::string name, Process child, std::filesystem::path log_path, SharedPids pids,
                  std::shared_ptr<ServiceDir> services, std::optional<GpuGuard> gpu);
    ~WorkerProcess();
    WorkerProcess(const WorkerProcess&) = delete;
    WorkerProcess& operator=(const WorkerProcess&) = delete;
};

// Environment pairs for a new worker process: (name, value).
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// A shared handle to one worker process behind the session lock: a task and
// a shutdown each hold the lock for their whole length.
class WorkerSession {
public:
    explicit WorkerSession(std::unique_ptr<WorkerProcess> process, std::optional<std::string> init_line = {},
                           EnvPairs env = {})
        : process_(std::move(process)), init_line_(std::move(init_line)), env_(std::move(env)) {}
    std::timed_mutex& lock() { return mu_; }
    // Only while holding lock().
    WorkerProcess& process() { return *process_; }
    // Kills the process at once (the session is out of step); the handle
    // stays, empty of a process. Only while holding lock().
    void discard() { process_.reset(); }
    bool has_process() const { return process_ != nullptr; }

    // Whether a job with this init line and environment may use the
    // session: the same init line (or none for both), and the same values of
    // the variables in `names`, or of the whole environment when it names none.
    bool matches(const std::optional<std::string>& init_line, const EnvPairs& env,
                 const std::vector<std::string>& names) const;

private:
    std::timed_mutex mu_;
    std::unique_ptr<WorkerProcess> process_;
    // What the process was started with; fixed for its life.
    const std::optional<std::string> init_line_;
    const EnvPairs env_;
};

// One task on the session of `worker` in this run, starting the session
// first when there is none (sending `init` once as its first line, adding
// `env` to its environment, taking the GPU gate when `gpu`). A running
// session started with another init, or with other values of the variables
// in `match_env` (of the whole `env` when that names none), is stopped and a
// new process started. Returns the
// worker's final reply object: the first stdout object whose "output" is
// present and not null, or whose "outputs" is a non-empty array; a
// "status":"error" object fails. Any failure stops the session.
std::expected<vx::Json, std::string> run_worker_task(RunContext& run, std::string_view worker, const vx::Json& task,
                                                     const std::optional<vx::Json>& init, const EnvPairs& env,
                                                     const exec::NodeContext& node, bool gpu,
                                                     const std::vector<std::string>& match_env = {});

// The session of `worker` that matches the init and environment, found or
// started (a registered one that does not match is stopped first).
std::expected<std::shared_ptr<WorkerSession>, std::string> get_or_start_session(
    RunContext& run, std::string_view worker, const std::optional<vx::Json>& init, const EnvPairs& env, bool gpu,
    std::stop_token stop = {}, const std::vector<std::string>& match_env = {});

// Writes line + "\n" to the worker's stdin.
std::expected<void, std::string> send_line(WorkerProcess& process, std::string_view line);

// Asks the worker to exit (the shutdown line), drains and logs what it still
// prints, waits up to shutdown_wait, then kills its process group; untracks
// the pid and removes the service record. The caller holds the session lock.
void shutdown_session(WorkerProcess& process);

// Session control. None reports a failure; each waits for a busy session's
// task to finish before shutting it down.
void stop_session(RunContext& run, std::string_view worker);
// Stops every GPU session of the run except `spare`; sessions started
// without the GPU flag are never touched.
void stop_all_sessions(RunContext& run, std::string_view spare);
// Stops every session of the run; both tables end empty.
void drain_sessions(RunContext& run);
// drain_sessions, then unloads the in-process speech plugin "plugin-tts"
// (its result ignored).
void free_gpu_for_training(RunContext& run);

}  // namespace vx::app::flow
