// Stale worker clean-up (vx/shell/stale_workers.h) over the /proc listing and
// the tree kill of platform/. A worker counts only when its full executable
// path lies in this installation's worker folders, so a same-named program
// elsewhere is never touched; the kill re-checks the executable first.
#include "vx/shell/stale_workers.h"
#include "vx/data_layout.h"
#include "vx/ascii.h"

#include "vx/shell/shell_messages.h"
#include "vx/log.h"
#include "vx/paths.h"
#include "vx/proc_list.h"
#include "vx/process.h"

#include <map>
#include <unistd.h>

namespace fs = std::filesystem;

namespace vx::app {
namespace {


// `p` (already absolute and normalised by the kernel) lies below `root`.
bool lies_under(const fs::path& p, const fs::path& root) {
    auto r = root.begin(), re = root.end();
    auto q = p.begin(), qe = p.end();
    for (; r != re; ++r, ++q) {
        if (r->empty()) continue;  // a trailing separator of the root
        if (q == qe || *q != *r) return false;
    }
    return q != qe;
}

fs::path canonical_or_self(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::weakly_canonical(fs::absolute(p, ec), ec);
    return ec ? p : c;
}

}  // namespace

StaleWorkerParams stale_worker_default_params() {
    const fs::path home = vx::paths::data_home_dir();
    StaleWorkerParams p;
    p.worker_roots = {layout::path_in(home, layout::Place::worker), layout::path_in(home, layout::Place::target) / "release"};
    return p;
}

bool is_worker_name(std::string_view name) {
    const std::string lower = vx::ascii_lower(name);
    return lower.starts_with("vexlume-") && lower.ends_with("-worker") && lower.size() >= 14;
}

std::vector<WorkerProcess> list_worker_processes(const StaleWorkerParams& params) {
    std::vector<fs::path> roots;
    for (const auto& r : params.worker_roots) roots.push_back(canonical_or_self(r));
    std::vector<WorkerProcess> out;
    for (const auto& e : vx::list_user_processes()) {
        if (e.exe.empty() || !is_worker_name(e.name)) continue;
        for (const auto& root : roots)
            if (lies_under(e.exe, root)) {
                out.push_back({e.pid, e.name, e.exe, e.exe_deleted});
                break;
            }
    }
    return out;
}

std::size_t kill_stale_workers(const StaleWorkerParams& params) {
    const auto workers = list_worker_processes(params);
    if (workers.empty()) return 0;

    // Who owns whom, from one snapshot of our processes.
    std::map<pid_t, vx::ProcEntry> procs;
    for (auto& e : vx::list_user_processes()) procs.emplace(e.pid, std::move(e));
    const pid_t self = ::getpid();
    auto owned_by_instance = [&](pid_t pid) {
        for (int depth = 0; depth < 64; ++depth) {
            auto it = procs.find(pid);
            if (it == procs.end()) return false;
            const pid_t parent = it->second.ppid;
            if (parent <= 1) return false;
            if (parent == self) return true;
            auto p = procs.find(parent);
            if (p == procs.end()) return false;  // another user's process, or gone
            if (p->second.name == params.instance_name) return true;
            pid = parent;
        }
        return false;
    };

    std::size_t killed = 0;
    for (const auto& w : workers) {
        if (owned_by_instance(w.pid)) continue;
        // Fails harmlessly when the process has gone or now runs something else
        // (the re-check names a removed executable as the scan does).
        (void)vx::kill_process_tree(w.pid, {.expected_exe = w.exe});
        VX_WARN("vexlume::process_guard", msg::kStaleWorkerKilled, w.name, w.pid);
        ++killed;
    }
    return killed;
}

std::size_t kill_stale_workers() { return kill_stale_workers(stale_worker_default_params()); }

}  // namespace vx::app
