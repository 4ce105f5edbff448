// Listing and stopping live workers. The registry lock is held only while
// entries are copied or taken out; process queries and kills run outside it.
#include "vx/flow/workers/services.h"

#include "vx/flow/workers/workers_messages.h"
#include "vx/shell/stale_workers.h"
#include "vx/log.h"
#include "vx/proc_list.h"
#include "vx/program_found.h"
#include "vx/process.h"

#include <fmt/format.h>

#include <algorithm>

#include <unistd.h>

namespace vx::app {

void kill_worker_tree(uint32_t pid) {
    if (pid == 0) return;
    if (auto done = kill_process_tree(static_cast<pid_t>(pid)); !done)
        VX_DEBUG(flow::msg::kLogTarget, "kill of PID {} failed: {}", pid, done.error());
}

ServiceList flow_list_services(const ServiceDir& dir) {
    ServiceList out;
    out.live = service_dir_entries(dir);
    std::stable_sort(out.live.begin(), out.live.end(),
                     [](const LiveWorker& a, const LiveWorker& b) { return a.started_ms < b.started_ms; });
    out.gpu_procs = query_gpu_processes();
    return out;
}

std::vector<WorkerProgram> worker_programs(const flow::SettingLookup& setting, const std::filesystem::path& data_home) {
    // Every worker a built-in node type or command starts, trainers aside.
    static constexpr std::string_view kBuiltin[] = {"flux", "sd15", "prompt", "qwen", "ltx2", "h3", "cosyvoice3",
                                                    "indextts", "latentsync", "musetalk", "liveportrait", "transcribe"};
    const flow::WorkerTable table = flow::build_worker_table(setting, data_home, {});
    std::vector<WorkerProgram> out;
    for (std::string_view w : kBuiltin) {
        const flow::WorkerSpec spec = flow::resolve_worker_exe(table, data_home, w);
        out.push_back({std::string(w), spec.program.string(), program_found(spec.program, data_home)});
    }
    return out;
}

std::expected<std::string, std::string> flow_stop_service(ServiceDir& dir, const std::string& worker) {
    auto entries = service_dir_entries(dir);
    auto it = std::find_if(entries.begin(), entries.end(), [&](const LiveWorker& e) { return e.worker == worker; });
    if (it == entries.end()) return std::unexpected(fmt::format(flow::msg::kAlreadyGone, worker));
    if (it->pid) {
        kill_worker_tree(*it->pid);
        service_dir_remove_worker(dir, worker);
        return fmt::format(flow::msg::kStopped, worker, *it->pid);
    }
    service_dir_remove_worker(dir, worker);
    return fmt::format(flow::msg::kStoppedNoProcess, worker);
}

uint64_t flow_stop_all_services(ServiceDir& dir) {
    auto taken = service_dir_take_all(dir);
    for (const auto& entry : taken)
        if (entry.pid) kill_worker_tree(*entry.pid);
    return taken.size();
}

namespace {
// A pid of our registry, a GPU compute process of our uid (another user's
// cannot be killed, so taking it would report a kill that never happened),
// or a leftover worker.
bool is_known_process(uint32_t pid) {
    for (const auto& e : service_dir_entries(*process_service_dir()))
        if (e.pid == pid) return true;
    for (const auto& p : query_gpu_processes())
        if (p.pid == pid && process_uid(static_cast<pid_t>(pid)) == ::getuid()) return true;
    for (const auto& w : list_worker_processes(stale_worker_default_params()))
        if (static_cast<uint32_t>(w.pid) == pid) return true;
    return false;
}
}  // namespace

std::expected<std::string, std::string> flow_kill_process(uint32_t pid) {
    if (pid == 0) return std::unexpected(std::string(flow::msg::kRefusePidZero));
    if (!is_known_process(pid)) return std::unexpected(fmt::format(flow::msg::kRefusePid, pid));
    kill_worker_tree(pid);
    return fmt::format(flow::msg::kKilled, pid);
}

// The readers and writers of the records declared in the header.
VX_RECORD_INSTANTIATE(WorkerProgram)
VX_RECORD_INSTANTIATE(ServiceList)

}  // namespace vx::app
