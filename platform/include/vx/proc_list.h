// The processes of our own user, read from /proc: pid, parent pid, the
// executable (readlink of /proc/PID/exe, not the changeable comm name) and its
// file name. A snapshot: processes may end or start right after it is taken,
// so whoever signals one re-checks it first (vx::kill_process_tree does).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vx {

struct ProcEntry {
    pid_t pid = 0;
    pid_t ppid = 0;
    std::filesystem::path exe;  // empty when unreadable
    std::string name;           // exe's file name, " (deleted)" dropped; empty with exe
    bool exe_deleted = false;   // the file was removed or replaced since the process started
};

// Every process whose real uid is ours, in ascending pid order; threads are not
// listed. Entries that vanish while being read are left out. Never fails: an
// unreadable /proc gives an empty list.
std::vector<ProcEntry> list_user_processes();

// The entry of one pid when it is a process of ours.
std::optional<ProcEntry> read_user_process(pid_t pid);

// The raw scan under both: every process id listed in /proc (any user's), in
// ascending order, and the real uid of one of them.
std::vector<pid_t> list_pids();
std::optional<uid_t> process_uid(pid_t pid);

}  // namespace vx
