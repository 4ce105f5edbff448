// The per-run context that every node operation of a flow run shares: the
// run folder, the worker table built from settings and plugins, the run's
// pid set, the live-worker registry, the worker sessions, the node runner
// (its routing is node_dispatch.h), and the names and replies every node
// operation shares. The worker line protocol lives in worker_session.h.
#pragma once

#include "vx/flow/resources/gpu_gate.h"
#include "vx/uuid.h"
#include "vx/flow/workers/service_dir.h"
#include "vx/catalog/path_params.h"
#include "vx/exec/node_runner.h"
#include "vx/json.h"
#include "vx/kernel/kernel.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vx::app::flow {

// How to start one kind of worker process.
struct WorkerSpec {
    std::filesystem::path program;
    std::vector<std::string> args;
    // Working folder; only plugin workers have one (their plugin folder),
    // the others run in the data home.
    std::optional<std::filesystem::path> folder;
    bool operator==(const WorkerSpec&) const = default;
};

// Worker name -> how to start it.
using WorkerTable = std::map<std::string, WorkerSpec, std::less<>>;

// The process ids of a run's workers. The same set sits in the run's
// FlowState entry, so cancelling the run kills every pid in it. The lock is
// held only for one insert, removal or copy.
class PidSet {
public:
    void insert(uint32_t pid);
    void erase(uint32_t pid);
    bool contains(uint32_t pid) const;
    std::vector<uint32_t> snapshot() const;
    // Empties the set and returns what it held.
    std::vector<uint32_t> take();

private:
    mutable std::mutex mu_;
    std::set<uint32_t> ids_;
};
using SharedPids = std::shared_ptr<PidSet>;

// A loaded plugin as the worker table needs it.
struct WorkerPlugin {
    std::string name;                  // manifest name: the worker name of its node types
    std::vector<std::string> command;  // runtime.command: program, then arguments
    std::filesystem::path folder;      // the plugin's folder: its workers' working folder
};

// The seven settings that name built-in workers, in table order.
struct WorkerSetting {
    std::string_view worker;
    std::string_view key;
};
inline constexpr WorkerSetting kWorkerSettings[] = {
    {"ltx2", "ltx2.worker_path"},         {"latentsync", "lipsync.worker_path"},
    {"cosyvoice3", "cosyvoice3.worker_path"}, {"indextts", "indextts.worker_path"},
    {"musetalk", "musetalk.worker_path"}, {"liveportrait", "liveportrait.worker_path"},
    {"prompt", "prompt.worker_path"},
};

// The settings key that names a built-in worker, or none (FLUX, SD1.5).
std::optional<std::string_view> worker_setting_key(std::string_view worker);

// Where a built-in worker is installed under the data home: FLUX, SD1.5 and
// prompt at target/release/vexlume-<name>-worker, every other one at
// worker/<name>-worker/target/release/vexlume-<name>-worker. Pure path building.
std::filesystem::path builtin_worker_exe(const std::filesystem::path& data_home, std::string_view worker);

// The transcription models under <data home>/models/transcribe: the large
// Paraformer folder when it is a folder, else the small one (whether it
// exists or not), and the CT-Transformer punctuation model file. Only the
// first folder is looked at.
struct TranscribeModels {
    std::filesystem::path model_dir;
    std::filesystem::path punct_model;
};
TranscribeModels transcribe_model_dirs(const std::filesystem::path& data_home);

// Reads one settings key; none when unset.
using SettingLookup = std::function<std::optional<std::string>(std::string_view key)>;

// The worker table: the built-in workers whose setting holds a command, then
// one entry per plugin with a runtime command (later entries replace earlier
// ones of the same name). Programs are resolved against the data home.
WorkerTable build_worker_table(const SettingLookup& setting, const std::filesystem::path& data_home,
                               const std::vector<WorkerPlugin>& plugins);
WorkerTable build_worker_table(const kernel::Kernel& kernel, const std::filesystem::path& data_home,
                               const std::vector<WorkerPlugin>& plugins);

// A setting's command text split into words (white space outside double
// quotes separates; quotes are dropped; backslashes stay), the first word
// resolved as the program. None when there are no words.
std::optional<WorkerSpec> parse_worker_command(std::string_view value, const std::filesystem::path& base);

// Absolute: unchanged; relative with a "/" or "\": joined to base; a bare
// name: unchanged (found on PATH when started); empty: empty.
std::filesystem::path resolve_program_path(std::string_view program, const std::filesystem::path& base);

class WorkerSession;

// One run's context, shared by every node task of the run. The fields above
// the session table are written once when the run starts and only read after.
class RunContext : public exec::NodeRunner, public std::enable_shared_from_this<RunContext> {
public:
    std::filesystem::path data_home;
    std::filesystem::path run_dir;
    std::string execution_id;
    WorkerTable workers;
    SharedPids pids = std::make_shared<PidSet>();
    std::shared_ptr<ServiceDir> services = process_service_dir();
    std::shared_ptr<GpuGate> gpu = gpu_gate();
    kernel::Kernel kernel;
    // A remote caller's run: where every path a node takes may lead (refuse
    // holds each node's inputs to it); none, no limit.
    std::optional<catalog::RemoteReach> reach;

    // Worker sessions of the run (see worker_session.h). Lock order:
    // session_start_lock, then sessions_mu, then gpu_keys_mu; the two plain
    // mutexes are held only for one map or set operation.
    std::mutex sessions_mu;
    std::map<std::string, std::shared_ptr<WorkerSession>, std::less<>> sessions;
    std::mutex gpu_keys_mu;
    std::set<std::string, std::less<>> gpu_session_keys;
    // Held across a whole session start, so starts in a run are one at a time.
    std::timed_mutex session_start_lock;

    RunContext() = default;
    ~RunContext() override;
    RunContext(const RunContext&) = delete;
    RunContext& operator=(const RunContext&) = delete;

    // The node runner: make_node_dispatch, with the path parameters' relative
    // texts taken below the data home (catalog::anchor_path_inputs).
    exec::NodeOutcome dispatch(const records::NodeType& type, const vx::Json& inputs,
                               const exec::NodeContext& ctx) override;
    // The loaders and the preview (node_runs_inline).
    bool runs_inline(const records::NodeType& type) const override;
    // With a reach: the remote-caller rule on every path the node's
    // inputs give its operation (catalog::node_path_texts), whether it came
    // from a param, a card's expansion or an upstream node.
    std::optional<std::string> refuse(const records::NodeType& type, const vx::Json& inputs) const override;
};

// The places a node's operation writes, as the remote-caller rule checks
// them: its written path parameters (catalog::node_written_texts), the
// library folder of each voice it saves, and a plugin node's "out"
// (plugin_written_place).
std::vector<std::string> node_written_places(const records::NodeType& type, const vx::Json& inputs);

// ---- node operations ----

// The work of one node type: the node's input object in, its outputs object
// (output-port name -> value) or the failure text out. Runs on the node
// task's thread; must watch ctx.cancelled() and report progress through ctx.
using NodeOperation = std::function<exec::NodeOutcome(RunContext& run, const records::NodeType& type,
                                                      const vx::Json& inputs, const exec::NodeContext& ctx)>;

// Node dispatch and the registry of family operations: node_dispatch.h.

// ---- what node operations use ----

// The worker table entry of `worker`, else builtin_worker_exe (no arguments,
// no folder). Never checks that the file exists.
WorkerSpec resolve_worker_exe(const WorkerTable& workers, const std::filesystem::path& data_home,
                              std::string_view worker);
WorkerSpec resolve_worker_exe(const RunContext& run, std::string_view worker);

// A new, empty log file "logs/<worker>_<8 hex digits>.log" in the run folder
// (the folder is created with its parents).
std::expected<std::filesystem::path, std::string> node_log_path(const RunContext& run, std::string_view worker);

// "artifacts/<prefix>_<8 hex digits>.<extension>" in the run folder; creates
// the folder, not the file.
std::expected<std::filesystem::path, std::string> node_artifact_path(const RunContext& run, std::string_view prefix,
                                                                     std::string_view extension);

// A new, created work folder "artifacts/work_<prefix>_<8 hex digits>" in the
// run folder.
std::expected<std::filesystem::path, std::string> node_artifact_dir(const RunContext& run, std::string_view prefix);

// The path a worker's reply names: its "output", then each element of its
// "outputs" array, in order; a text candidate is the answer, an object one
// gives its first member among `names` that is a text. None otherwise.
std::optional<std::string> reply_output_path(const vx::Json& reply, std::initializer_list<std::string_view> names);

// Keeps a worker pid in the run's pid set for as long as it lives.
class WorkerPidGuard {
public:
    WorkerPidGuard() = default;
    WorkerPidGuard(std::optional<uint32_t> pid, SharedPids pids);
    WorkerPidGuard(WorkerPidGuard&& other) noexcept;
    WorkerPidGuard& operator=(WorkerPidGuard&& other) noexcept;
    WorkerPidGuard(const WorkerPidGuard&) = delete;
    WorkerPidGuard& operator=(const WorkerPidGuard&) = delete;
    ~WorkerPidGuard() { release(); }

    // Takes the pid out of the set; idempotent.
    void release();
    std::optional<uint32_t> pid() const { return pid_; }

private:
    std::optional<uint32_t> pid_;
    SharedPids pids_;
};

// Adds the pid (when there is one) to the run's pid set.
WorkerPidGuard track_worker_pid(const RunContext& run, std::optional<uint32_t> pid);

}  // namespace vx::app::flow
