// The /proc scan of vx/proc_list.h: /proc/PID/status for the real uid and the
// parent, /proc/PID/exe for the executable. Reads only; signals nothing.
#include "vx/proc_list.h"


#include <algorithm>
#include <charconv>
#include <fstream>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace vx {
namespace {

// list_pids supplies the process numbers, read_status filters them by owner, and read_user_process
// adds the executable to make an entry. Processes can exit at any moment during the scan, so a
// failed read means "no entry" and is not reported as an error.
constexpr std::string_view kDeleted = " (deleted)";

// Skips leading blanks and stops at the first character that is not part of the number:
// "\t1000\t1000" gives 1000. Text without a leading number, or one too large for long, gives
// nullopt.
std::optional<long> parse_long(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    long v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end == s.data()) return std::nullopt;
    return v;
}

struct Status {
    long uid, ppid;
};

// The real uid and the parent of `pid` from /proc/PID/status.
std::optional<Status> read_status(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    std::ifstream status(fs::path("/proc") / std::to_string(pid) / "status");
    if (!status) return std::nullopt;
    std::optional<long> uid, ppid;
    for (std::string line; std::getline(status, line);) {
        std::string_view l(line);
        if (l.starts_with("Uid:")) uid = parse_long(l.substr(4));  // real uid first
        else if (l.starts_with("PPid:")) ppid = parse_long(l.substr(5));
    }
    // Both fields are required, so a partly read status counts as no process.
    if (!uid || !ppid) return std::nullopt;
    return Status{*uid, *ppid};
}

}  // namespace

std::vector<pid_t> list_pids() {
    std::vector<pid_t> pids;
    std::error_code ec;
    // A failure while iterating ends the loop, and the numbers gathered so far are still returned.
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        // Converting back to text rejects names that merely begin with a number: "12ab" parses as
        // 12, but "12" differs from the name.
        if (auto v = parse_long(name); v && *v > 0 && std::to_string(*v) == name) pids.push_back(static_cast<pid_t>(*v));
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

std::optional<uid_t> process_uid(pid_t pid) {
    auto s = read_status(pid);
    if (!s) return std::nullopt;
    return static_cast<uid_t>(s->uid);
}

// Gives nullopt for a process that is gone or belongs to another real uid. When the exe link
// cannot be read, the entry is still returned, with exe and name left unset.
std::optional<ProcEntry> read_user_process(pid_t pid) {
    auto status = read_status(pid);
    if (!status || static_cast<uid_t>(status->uid) != ::getuid()) return std::nullopt;
    const fs::path dir = fs::path("/proc") / std::to_string(pid);

    ProcEntry e;
    e.pid = pid;
    e.ppid = static_cast<pid_t>(status->ppid);
    std::error_code ec;
    fs::path exe = fs::read_symlink(dir / "exe", ec);
    if (!ec) {
        std::string text = exe.string();
        // The kernel appends this suffix once the file is unlinked; "/opt/app (deleted)" becomes
        // "/opt/app" with exe_deleted set.
        if (text.ends_with(kDeleted)) {
            text.resize(text.size() - kDeleted.size());
            e.exe_deleted = true;
        }
        e.exe = text;
        e.name = e.exe.filename().string();
    }
    return e;
}

// Entries come out in ascending pid order, as list_pids sorts them.
std::vector<ProcEntry> list_user_processes() {
    const std::vector<pid_t> pids = list_pids();
    std::vector<ProcEntry> out;
    out.reserve(pids.size());
    for (pid_t pid : pids)
        if (auto e = read_user_process(pid)) out.push_back(std::move(*e));
    return out;
}

}  // namespace vx
