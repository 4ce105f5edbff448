// Child processes of vx/process.h: fork/exec with only async-signal-safe calls
// in the child, pipes polled together with a pidfd and a stop eventfd, and
// tree kills over /proc. A child stays unreaped until its handle kills the
// tree, so its pid and group id cannot be recycled while the handle signals.
// Not here: which programs run or what their output means.
#include "vx/process.h"
#include "vx/program_found.h"

#include "vx/proc_list.h"
#include "vx/process_messages.h"
#include "vx/task.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <set>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#ifndef P_PIDFD
// The kernel fixes the values of P_PIDFD and CLOSE_RANGE_CLOEXEC, so defining them here lets the
// file build against C library headers that lack them.
#define P_PIDFD 3
#endif
#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace fs = std::filesystem;

namespace vx {
namespace {

// The cap is tested before each poll and not inside read_some, so a side buffer can end somewhat
// above 1 MiB. Beyond it the stream is left unread, its pipe fills, and the child is held back
// instead of our memory growing.
constexpr std::size_t kSideBufferCap = 1 << 20;  // unread bytes kept for the stream not asked for

std::string errno_text(int err) { return std::strerror(err); }

template <class... A>
std::string text(fmt::format_string<A...> tpl, A&&... a) {
    return fmt::format(tpl, std::forward<A>(a)...);
}

// Resetting to -1 is what makes a second close harmless. The rest of the file tests fd >= 0 to
// learn whether a descriptor is open.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Callers tell two failures apart by errno: ENOSYS means pidfds are unavailable here and the plain
// pid has to do, while other errors are taken to mean the process is gone.
int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);  // pidfds are close-on-exec already
    return fd;
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

int pidfd_send_signal(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
    (void)pidfd;
    (void)sig;
    errno = ENOSYS;
    return -1;
#endif
}

// ---- /proc ----

struct ProcStat {
    pid_t pid = 0, ppid = 0, pgid = 0;
    unsigned long long start = 0;  // start time in clock ticks since boot: with pid, the identity
};

// Returns nothing when the process vanished or its line cannot be parsed, which callers treat
// alike. For a line such as "42 (a) b) S 1 42 ..." the search for the last ')' lands after "b", so
// parsing starts at the state letter and gives ppid 1 and pgid 42.
std::optional<ProcStat> read_stat(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    buf[n] = '\0';
    const char* p = std::strrchr(buf, ')');  // the name may hold spaces and parentheses
    if (!p) return std::nullopt;
    ProcStat s;
    s.pid = pid;
    char state;
    int ppid, pgid;
    unsigned long long start;
    // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt
    // utime stime cutime cstime priority nice threads itrealvalue starttime
    if (std::sscanf(p + 1,
                    " %c %d %d %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu",
                    &state, &ppid, &pgid, &start) != 4)
        return std::nullopt;
    s.ppid = ppid;
    s.pgid = pgid;
    s.start = start;
    return s;
}

// The scan is not atomic: processes come and go while it runs. Those that end between the listing
// and the read are dropped.
std::vector<ProcStat> scan_proc() {
    std::vector<ProcStat> out;
    for (pid_t pid : list_pids())
        if (auto s = read_stat(pid)) out.push_back(*s);
    return out;
}

// Everything below `root` by parent links, plus the members of `group` when
// given; root itself excluded.
std::vector<ProcStat> tree_of(pid_t root, std::optional<pid_t> group) {
    // Example: with root 100, 101 a child of 100, 102 a child of 101, and 103 re-parented to 1 but
    // still in group 100, the walk finds 101 and 102; passing group 100 adds 103.
    auto all = scan_proc();
    // The map points into all, so that vector must not change while the walk runs.
    std::multimap<pid_t, const ProcStat*> children;
    for (const auto& s : all) children.emplace(s.ppid, &s);
    // Holding the root in seen from the start keeps it out of the result. It also lists each pid
    // once and ends the walk even if the snapshot's parent links form a loop.
    std::set<pid_t> seen{root};
    std::vector<ProcStat> out;
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        pid_t p = todo.back();
        todo.pop_back();
        auto [b, e] = children.equal_range(p);
        for (auto it = b; it != e; ++it)
            if (seen.insert(it->second->pid).second) {
                out.push_back(*it->second);
                todo.push_back(it->second->pid);
            }
    }
    if (group)
        for (const auto& s : all)
            if (s.pgid == *group && seen.insert(s.pid).second) out.push_back(s);
    return out;
}

// A process pinned by a pidfd after checking that it is still the one
// scanned (same start time) and ours. fd is -1 where pidfds are missing.
struct Pinned {
    pid_t pid;
    int fd;
};

// The order matters: open the pidfd first, then read the start time again. If the pid was recycled
// before or between the two steps, the start time differs from the scanned one and the entry is
// skipped; if it matches, the pidfd holds the scanned process.
std::vector<Pinned> pin(const std::vector<ProcStat>& procs) {
    std::vector<Pinned> out;
    const uid_t me = ::getuid();
    const pid_t self = ::getpid();
    for (const auto& s : procs) {
        if (s.pid == self) continue;  // we may descend from a stale pid's tree
        int fd = pidfd_open(s.pid);
        if (fd < 0 && errno != ENOSYS) continue;  // gone
        auto now = read_stat(s.pid);
        auto uid = process_uid(s.pid);
        if (!now || now->start != s.start || !uid || *uid != me) {
            if (fd >= 0) ::close(fd);
            continue;
        }
        out.push_back({s.pid, fd});
    }
    return out;
}

// Takes over the descriptors opened by pin and empties the list, so no closed number can be used
// again. It signals without waiting, since descendants are not our children to reap.
void kill_pinned(std::vector<Pinned>& pinned) {
    for (auto& p : pinned) {
        if (p.fd >= 0) {
            pidfd_send_signal(p.fd, SIGKILL);
            ::close(p.fd);
        } else {
            ::kill(p.pid, SIGKILL);
        }
    }
    pinned.clear();
}

// ---- starting ----

std::optional<std::string> find_env(const std::vector<std::string>& env, std::string_view name) {
    // The '=' must follow the name directly: for "PATH", the entry "PATH=/bin" gives "/bin", while
    // "PATHX=1" has 'X' at index 4 and is passed over. The first match wins.
    for (const auto& e : env)
        if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
            return e.substr(name.size() + 1);
    return std::nullopt;
}

// An executable regular file: what a start at this path would run.
bool executable_file(const fs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A name with a slash is returned unchecked, so a missing file shows up later as an exec failure.
// Other names are searched in the PATH of the environment given to the child, not our own.
std::optional<std::string> resolve_program(const std::string& prog, const std::vector<std::string>& env) {
    if (prog.find('/') != std::string::npos) return prog;
    const std::string path = find_env(env, "PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    std::size_t start = 0;
    for (;;) {
        // An empty PATH element means the current folder, as in a shell. For "/a::/b" the
        // candidates are /a/prog, ./prog and /b/prog, in that order.
        std::size_t end = path.find(':', start);
        std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (dir.empty()) dir = ".";
        std::string cand = dir + "/" + prog;
        if (executable_file(cand)) return cand;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

// Moves fd to a number >= 3 so that dup2 onto 0, 1, 2 in the child never
// clobbers another of the child's descriptors.
int above_stdio(int fd) {
    // Low numbers turn up when we run with a standard stream closed. If the child's stdout end
    // were 0, placing stdin on 0 would overwrite it. A descriptor already on its target would also
    // keep close-on-exec, because dup2 onto itself changes nothing, and would vanish at exec.
    if (fd < 0 || fd > 2) return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

// What the child reports through the error pipe before _exit.
struct ChildFailure {
    // The struct crosses the pipe as raw bytes between two copies of the same program. It is far
    // smaller than PIPE_BUF, so the write is atomic and the parent does not see half of it.
    int stage;  // 0 chdir, 1 exec, 2 set-up
    int err;
};

// errno is captured before write can change it. _exit skips exit handlers and stdio flushing,
// which in a forked copy would act on the parent's state a second time.
[[noreturn]] void child_fail(int fd, int stage) {
    ChildFailure f{stage, errno};
    ssize_t r = ::write(fd, &f, sizeof f);
    (void)r;
    ::_exit(127);
}

// Holds both ends of the pipes until start_here hands the parent ends to the Impl. Nothing closes
// them automatically, so each failure path after the first open calls close_all; it may run after
// some ends were closed, because those are already -1.
struct Fds {
    int in_child = -1, out_child = -1, err_child = -1;  // become the child's 0, 1, 2
    int in_parent = -1, out_parent = -1, err_parent = -1;
    void close_all() {
        for (int* f : {&in_child, &out_child, &err_child, &in_parent, &out_parent, &err_parent})
            close_fd(*f);
    }
};

// On success, child is what the new process gets and parent is our read end, set only for a pipe.
// Inherit and Stdout leave both at -1, which later means leave the child's descriptor alone.
// O_APPEND sends each write to the end of the file, even with several writers.
std::expected<void, std::string> open_output(const Output& o, int& child, int& parent) {
    switch (o.kind) {
        case Output::Kind::Pipe: {
            int p[2];
            if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
            parent = p[0];
            child = p[1];
            return {};
        }
        case Output::Kind::Null:
            child = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (child < 0) return std::unexpected(text(msg::kCannotOpenOutput, "/dev/null", errno_text(errno)));
            return {};
        case Output::Kind::File:
            child = ::open(o.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (child < 0)
                return std::unexpected(text(msg::kCannotOpenOutput, o.path.string(), errno_text(errno)));
            return {};
        case Output::Kind::Inherit:
        case Output::Kind::Stdout:
            return {};
    }
    return {};
}

}  // namespace

// An exact, case-sensitive allowlist. The LC_ names are listed one by one, so another variable
// with that prefix is not passed on.
bool is_inherited_env_name(std::string_view name) {
    static constexpr std::string_view kNames[] = {
        "PATH", "HOME", "LANG", "TMPDIR", "XDG_RUNTIME_DIR", "VEXLUME_HOME", "VEXLUME_STANDIN_DIR",
        "LC_ALL", "LC_CTYPE", "LC_NUMERIC", "LC_TIME", "LC_COLLATE", "LC_MONETARY", "LC_MESSAGES",
        "LC_PAPER", "LC_NAME", "LC_ADDRESS", "LC_TELEPHONE", "LC_MEASUREMENT", "LC_IDENTIFICATION",
    };
    for (auto n : kNames)
        if (n == name) return true;
    return false;
}

// Answers the question start would face without actually starting. A bare name is looked up in the
// PATH of child_environment() and ignores cwd; a relative path with a slash is taken from cwd,
// because the child changes folder before exec.
bool program_found(const fs::path& program, const fs::path& cwd) {
    const std::string& text = program.native();
    if (text.empty()) return false;
    if (text.find('/') == std::string::npos) return resolve_program(text, child_environment()).has_value();
    return executable_file(program.is_relative() && !cwd.empty() ? cwd / program : program);
}

// The allowlist filters only our own environment; extra is added as given. With HOME=/a and FOO=1
// inherited and extra {HOME=/b, X=2}, the result is HOME=/b and X=2. Replacing in place keeps a
// single entry per overridden name, and a later duplicate in extra wins.
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
    std::vector<std::string> out;
    auto name_of = [](std::string_view e) { return e.substr(0, e.find('=')); };
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        if (entry.find('=') == std::string_view::npos) continue;
        if (is_inherited_env_name(name_of(entry))) out.emplace_back(entry);
    }
    for (const auto& pair : extra) {
        const auto name = name_of(pair);
        auto same = std::find_if(out.begin(), out.end(), [&](const std::string& e) { return name_of(e) == name; });
        if (same != out.end())
            *same = pair;
        else
            out.push_back(pair);
    }
    return out;
}

std::string ExitStatus::describe() const {
    if (code) return fmt::format("exit code {}", *code);
    if (signal) return fmt::format("signal {}", *signal);
    return "running";
}

// The state is split by thread: buffers and pipe descriptors belong to whichever single thread
// does I/O, while status, reaped and tree_killed are guarded by state_mu so that waiting,
// signalling and killing may come from elsewhere.
struct Process::Impl {
    pid_t pid = -1;
    int pidfd = -1;
    int in_fd = -1, out_fd = -1, err_fd = -1;
    // A non-blocking eventfd that sits in each poll. A stop request writes to it, which wakes a
    // poll that would otherwise sleep until its deadline.
    int stop_fd = -1;
    // Stays true after in_fd is closed, so write_all can tell input that was never piped from
    // input already closed.
    bool stdin_piped = false;
    std::string program;
    // Longest line accepted, without its newline; 0 means no limit.
    std::size_t max_line = 0;

    // I/O side: one thread at a time.
    std::string out_buf, err_buf;
    // Offset up to which the buffer is known to hold no newline, so a long line arriving in pieces
    // is not searched from its start each time. Reset it whenever the front of the buffer is
    // removed.
    std::size_t out_scanned = 0, err_scanned = 0;

    // Exit side: any thread.
    std::mutex state_mu;
    std::optional<ExitStatus> status;
    bool reaped = false;
    bool tree_killed = false;

    // The tree is killed first because that step still needs pidfd. It also waits for the child,
    // so destroying a handle leaves neither a running child nor a zombie.
    ~Impl() {
        kill_tree();
        for (int* f : {&in_fd, &out_fd, &err_fd, &stop_fd, &pidfd}) close_fd(*f);
    }

    // waitid is asked for exits only, so a code other than CLD_EXITED means death by signal, with
    // or without a core dump, and si_status is then the signal number.
    static ExitStatus decode(const siginfo_t& si) {
        ExitStatus st;
        if (si.si_code == CLD_EXITED)
            st.code = si.si_status;
        else
            st.signal = si.si_status;
        return st;
    }

    // Looks for the exit without reaping; caller holds state_mu.
    void check_exit_locked() {
        // WNOWAIT leaves the child a zombie, which keeps its pid reserved until kill_tree reaps
        // it. With WNOHANG, waitid also returns 0 when nothing has exited, so si starts zeroed and
        // si_pid tells the two cases apart.
        if (status || reaped) return;
        siginfo_t si{};
        int r = pidfd >= 0 ? ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &si,
                                      WEXITED | WNOHANG | WNOWAIT)
                           : ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT);
        if (r == 0 && si.si_pid != 0) status = decode(si);
    }

    bool exited() {
        std::lock_guard lock(state_mu);
        check_exit_locked();
        return status.has_value();
    }

    // The lock is held from the first signal to the end of waitpid. Another thread in signal()
    // therefore runs either before the reap or after it, when reaped is set. A second call returns
    // at once.
    void kill_tree() {
        std::lock_guard lock(state_mu);
        if (tree_killed || pid <= 0) return;
        tree_killed = true;
        // The unreaped child holds its pid and its group id, so both signals
        // below reach only what we started. Pin the descendants first: once
        // the child dies its children are re-parented and the walk loses them.
        auto pinned = pin(tree_of(pid, std::nullopt));
        ::kill(-pid, SIGKILL);
        if (pidfd >= 0)
            pidfd_send_signal(pidfd, SIGKILL);
        else
            ::kill(pid, SIGKILL);
        kill_pinned(pinned);
        int wstatus = 0;
        pid_t r;
        do r = ::waitpid(pid, &wstatus, 0);
        while (r < 0 && errno == EINTR);
        // A status seen earlier by check_exit_locked is kept: a child that had already exited with
        // code 0 still reports 0 after its tree is killed.
        if (r == pid && !status) {
            ExitStatus st;
            if (WIFEXITED(wstatus))
                st.code = WEXITSTATUS(wstatus);
            else if (WIFSIGNALED(wstatus))
                st.signal = WTERMSIG(wstatus);
            status = st;
        }
        reaped = true;
    }

    enum class Pump { Done, TimedOut, Stopped };
    enum class Want { Out, Err, Both, Exit };

    // Relies on the descriptor being non-blocking: after a full 64 KiB chunk it reads again, and
    // EAGAIN ends the loop. False means the stream is over and fd is now -1, which the done()
    // conditions look for.
    static bool read_some(int& fd, std::string& buf) {
        char chunk[65536];
        for (;;) {
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n > 0) {
                buf.append(chunk, static_cast<std::size_t>(n));
                if (static_cast<std::size_t>(n) < sizeof chunk) return true;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return true;
            close_fd(fd);  // end of file, or an error we treat as the end
            return false;
        }
    }

    // Moves data from the pipes into the buffers until done() holds, the
    // deadline passes or stop is requested. The stream(s) in `want` are read
    // without limit, the others up to kSideBufferCap.
    template <class Done>
    Pump pump(Deadline deadline, const std::stop_token& stop, Want want, Done done) {
        // Wake-ups left by an earlier call are drained before the callback is registered. If stop
        // was already requested, the stop_callback constructor runs the callback at once, so
        // draining afterwards would swallow that wake-up.
        uint64_t drained;
        while (::read(stop_fd, &drained, sizeof drained) > 0) {
        }
        int sfd = stop_fd;
        std::stop_callback on_stop(stop, [sfd] {
            uint64_t one = 1;
            ssize_t r = ::write(sfd, &one, sizeof one);
            (void)r;
        });
        const bool want_out = want == Want::Out || want == Want::Both;
        const bool want_err = want == Want::Err || want == Want::Both;
        for (;;) {
            // Testing done() first lets buffered data or a known exit win over a stop request or a
            // passed deadline.
            if (done()) return Pump::Done;
            if (stop.stop_requested()) return Pump::Stopped;
            pollfd fds[4];
            int n = 0, i_out = -1, i_err = -1, i_pid = -1;
            // A closed stream stays out of the set, as does a side stream at its cap; otherwise
            // poll would return at once for it over and over. Under Want::Exit both streams count
            // as side streams, so waiting still drains a chatty child up to the cap.
            if (out_fd >= 0 && (want_out || out_buf.size() < kSideBufferCap)) {
                i_out = n;
                fds[n++] = {out_fd, POLLIN, 0};
            }
            if (err_fd >= 0 && (want_err || err_buf.size() < kSideBufferCap)) {
                i_err = n;
                fds[n++] = {err_fd, POLLIN, 0};
            }
            const bool watch_exit = want == Want::Exit;
            if (watch_exit && pidfd >= 0) {
                i_pid = n;
                fds[n++] = {pidfd, POLLIN, 0};
            }
            fds[n++] = {stop_fd, POLLIN, 0};
            int timeout = poll_timeout_ms(deadline);
            if (watch_exit && pidfd < 0 && (timeout < 0 || timeout > 10)) timeout = 10;  // no pidfd: poll the exit
            int r = ::poll(fds, static_cast<nfds_t>(n), timeout);
            if (r < 0 && errno != EINTR) return Pump::TimedOut;  // cannot happen with valid fds
            if (r > 0) {
                if (i_out >= 0 && fds[i_out].revents) read_some(out_fd, out_buf);
                if (i_err >= 0 && fds[i_err].revents) read_some(err_fd, err_buf);
                if (i_pid >= 0 && fds[i_pid].revents) exited();
            }
            if (watch_exit && pidfd < 0) exited();
            if (done()) return Pump::Done;
            if (stop.stop_requested()) return Pump::Stopped;
            // The deadline is tested after one poll and read, so even a call that arrives late
            // picks up data already waiting.
            if (deadline != no_deadline && std::chrono::steady_clock::now() >= deadline)
                return Pump::TimedOut;
        }
    }

    // Shared by both streams. A last line without a newline is returned as a line once the stream
    // ends, and the call after it gives Eof. TimedOut and Stopped leave the partial line buffered
    // for the next call.
    std::expected<std::string, ReadError> read_line(int& fd, std::string& buf, std::size_t& scanned,
                                                    Want want, Deadline deadline,
                                                    const std::stop_token& stop) {
        std::size_t nl = std::string::npos;
        bool too_long = false;
        auto done = [&] {
            // Example: "abc" is buffered, so scanned becomes 3. When "de\nf" arrives the search
            // starts at 3 and finds the newline at 5; the line is "abcde" and "f" stays.
            nl = buf.find('\n', scanned);
            // With max_line 5, "abcde\n" passes because its newline is at 5, while "abcdef" fails
            // at once without waiting for a newline. The buffer is left untouched, so the next
            // read of that stream reports TooLong again.
            if (max_line && (nl == std::string::npos ? buf.size() : nl) > max_line) return too_long = true;
            if (nl != std::string::npos) return true;
            scanned = buf.size();
            return fd < 0;
        };
        Pump p = pump(deadline, stop, want, done);
        if (too_long) return std::unexpected(ReadError::TooLong);
        if (p == Pump::TimedOut) return std::unexpected(ReadError::TimedOut);
        if (p == Pump::Stopped) return std::unexpected(ReadError::Stopped);
        std::string line;
        if (nl != std::string::npos) {
            line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
        } else if (!buf.empty()) {
            line = std::move(buf);
            buf.clear();
        } else {
            scanned = 0;
            return std::unexpected(ReadError::Eof);
        }
        scanned = 0;
        return line;
    }
};

// A default-constructed or moved-from Process has no Impl, and the methods check for that.
// Destroying a handle or assigning over it destroys its Impl, which kills the tree. These members
// are defined here because deleting an Impl needs its full definition.
Process::Process() = default;
Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

namespace {

std::expected<std::unique_ptr<Process::Impl>, std::string> start_here(const ProcessOptions& o);

}  // namespace

std::expected<Process, std::string> Process::start(ProcessOptions options) {
    if (options.argv.empty() || options.argv[0].empty()) return std::unexpected(std::string(msg::kEmptyCommand));
    // A placeholder error that run overwrites. run works on locals of this call by reference, so
    // it must be over before start returns.
    std::expected<Process, std::string> out = std::unexpected(std::string());
    auto run = [&] {
        auto r = start_here(options);
        if (r)
            out = Process(std::move(*r));
        else
            out = std::unexpected(std::move(r.error()));
    };
    // The parent-death signal armed in the child is tied to the thread that forked, not only to
    // the process. The thread that runs start_here therefore affects how long the child may live.
    if (options.via_spawner)
        spawner().run(run);
    else
        run();
    return out;
}

namespace {

std::expected<std::unique_ptr<Process::Impl>, std::string> start_here(const ProcessOptions& o) {
    const std::string& prog = o.argv[0];
    auto fail = [&](std::string why) { return std::unexpected(text(msg::kCannotStart, prog, why)); };

    // A given env replaces everything, and extra_env is then not consulted. The same list serves
    // the PATH search and the exec.
    const std::vector<std::string> env_text = o.env ? *o.env : child_environment(o.extra_env);
    auto exe = resolve_program(prog, env_text);
    if (!exe) return fail(std::string(msg::kNotFound));

    // Everything the child needs is prepared here: after fork it may only
    // make async-signal-safe calls.
    std::vector<char*> argv;
    // argv and envp hold pointers into the strings of o.argv and env_text, so neither may change
    // before exec. argv[0] stays as the caller wrote it, even when PATH resolved the program
    // elsewhere.
    for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char* const* env = envp.data();
    std::string cwd = o.cwd ? o.cwd->string() : std::string();

    Fds fds;
    if (o.stdin_mode == StdinMode::Pipe) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return fail(errno_text(errno));
        fds.in_child = p[0];
        fds.in_parent = p[1];
    } else if (o.stdin_mode == StdinMode::Null) {
        fds.in_child = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fds.in_child < 0) return fail(errno_text(errno));
    }
    if (auto r = open_output(o.stdout_to, fds.out_child, fds.out_parent); !r) {
        fds.close_all();
        return fail(r.error());
    }
    Output err_to = o.stderr_to;
    if (auto r = open_output(err_to, fds.err_child, fds.err_parent); !r) {
        fds.close_all();
        return fail(r.error());
    }
    fds.in_child = above_stdio(fds.in_child);
    fds.out_child = above_stdio(fds.out_child);
    fds.err_child = above_stdio(fds.err_child);
    const bool merge_err = err_to.kind == Output::Kind::Stdout;

    // This pipe tells a successful exec from a failed one. Its write end is close-on-exec, so
    // success closes it and the parent reads 0 bytes; a failing child writes a ChildFailure first
    // and the parent reads that.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        fds.close_all();
        return fail(errno_text(errno));
    }
    int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd < 0) {
        // close may change errno, so the cause is saved before the clean-up.
        int e = errno;
        fds.close_all();
        ::close(report[0]);
        ::close(report[1]);
        return fail(errno_text(e));
    }

    // Taken before the fork, so the child can compare it with getppid and notice that it has
    // already been re-parented.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // ---- child: async-signal-safe calls only ----
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);  // the parent died before the death signal was armed
        // The signal mask survives both fork and exec, so signals blocked on the forking thread
        // would stay blocked in the new program.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);  // ignored signals would survive exec
        // A source of -1 leaves the inherited descriptor in place. The copy made by dup2 lacks
        // close-on-exec, which is why 0, 1 and 2 survive the exec while the originals do not.
        auto put = [&](int from, int to) {
            if (from < 0) return;
            if (::dup2(from, to) < 0) child_fail(report[1], 2);
        };
        put(fds.in_child, 0);
        put(fds.out_child, 1);
        // This must come after stdout is in place: 2 copies whatever 1 is at that moment, be it a
        // pipe, a file or the inherited stream.
        if (merge_err) {
            if (::dup2(1, 2) < 0) child_fail(report[1], 2);
        } else {
            put(fds.err_child, 2);
        }
        // Descriptors opened without close-on-exec by any library stay ours.
#ifdef SYS_close_range
        ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
#endif
        // Relative output files were opened before the fork and so resolve against our folder,
        // while a relative program path resolves against cwd. The report pipe still works here,
        // because the descriptors were only marked close-on-exec, not closed.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) child_fail(report[1], 0);
        ::execve(exe->c_str(), argv.data(), env);
        // execve returns only on failure.
        child_fail(report[1], 1);
    }
    int fork_err = errno;
    ::close(report[1]);
    // Our copies of the child's ends must go. While we held the write end of an output pipe, it
    // would never reach end of file. The report pipe's write end is closed before the read below
    // for the same reason.
    close_fd(fds.in_child);
    close_fd(fds.out_child);
    close_fd(fds.err_child);
    if (pid < 0) {
        ::close(report[0]);
        ::close(stop_fd);
        fds.close_all();
        return fail(errno_text(fork_err));
    }

    // The read blocks until the child execs or dies. By then it has called setpgid, so once start
    // returns, the group that kill_tree signals exists.
    ChildFailure cf{};
    ssize_t n;
    do n = ::read(report[0], &cf, sizeof cf);
    while (n < 0 && errno == EINTR);
    ::close(report[0]);
    // No Impl exists yet to reap this child, so it is waited for here; otherwise a zombie would
    // remain after each failed start.
    if (n > 0) {
        int ws;
        while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
        }
        ::close(stop_fd);
        fds.close_all();
        std::string why = errno_text(cf.err);
        if (cf.stage == 0) why = text(msg::kCannotEnterFolder, cwd, why);
        return fail(why);
    }

    auto impl = std::make_unique<Process::Impl>();
    impl->pid = pid;
    impl->pidfd = pidfd_open(pid);  // safe: the child is unreaped, its pid is still ours
    impl->in_fd = fds.in_parent;
    impl->stdin_piped = fds.in_parent >= 0;
    impl->out_fd = fds.out_parent;
    impl->err_fd = fds.err_parent;
    impl->stop_fd = stop_fd;
    impl->program = prog;
    impl->max_line = o.max_line;
    // Only our ends become non-blocking. The two ends of a pipe have separate file status flags,
    // so the child still sees ordinary blocking streams.
    for (int fd : {impl->in_fd, impl->out_fd, impl->err_fd})
        if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return impl;
}

// Writes with SIGPIPE blocked on this thread, so a child that closed its
// input yields EPIPE instead of killing us; a SIGPIPE raised here is consumed.
ssize_t write_no_sigpipe(int fd, const char* p, std::size_t n) {
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // Standard signals do not queue, so a SIGPIPE pending beforehand cannot be told from a new
    // one. It is left pending for whoever it was meant for.
    const bool was_pending = sigismember(&pending, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    ssize_t r = ::write(fd, p, n);
    int err = errno;
    // The signal is taken while still blocked. Restoring the mask with it pending would deliver it
    // and end the process under the default action.
    if (r < 0 && err == EPIPE && !was_pending) {
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // The caller decides by errno whether to retry, poll or give up, so the write's own value is
    // put back after the signal calls.
    errno = err;
    return r;
}

}  // namespace

pid_t Process::pid() const { return impl_ ? impl_->pid : -1; }

// On an error, part of the bytes may already have reached the child, and how many is not reported.
// Repeating the whole call could therefore send the beginning twice.
std::expected<void, std::string> Process::write_all(std::string_view bytes, Deadline deadline,
                                                    std::stop_token stop) {
    if (!impl_ || !impl_->stdin_piped) return std::unexpected(std::string(msg::kStdinNotPiped));
    Impl& m = *impl_;
    if (m.in_fd < 0) return std::unexpected(std::string(msg::kStdinClosed));
    uint64_t drained;
    while (::read(m.stop_fd, &drained, sizeof drained) > 0) {
    }
    int sfd = m.stop_fd;
    std::stop_callback on_stop(stop, [sfd] {
        uint64_t one = 1;
        ssize_t r = ::write(sfd, &one, sizeof one);
        (void)r;
    });
    std::size_t off = 0;
    // Example: 100000 bytes into an empty pipe with room for 65536. The first write moves off to
    // 65536, the next gets EAGAIN and polls, and the other 34464 follow as the child makes room.
    while (off < bytes.size()) {
        if (stop.stop_requested()) return std::unexpected(text(msg::kWriteStopped, m.pid));
        ssize_t n = write_no_sigpipe(m.in_fd, bytes.data() + off, bytes.size() - off);
        if (n > 0) {
            off += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return std::unexpected(text(msg::kWriteFailed, m.pid, errno_text(errno)));
        // The eventfd is here only to wake the poll; the check at the top of the loop then reports
        // the stop. The deadline counts only when poll returned nothing, so a pipe that just
        // became writable gets another try.
        pollfd fds[2] = {{m.in_fd, POLLOUT, 0}, {m.stop_fd, POLLIN, 0}};
        int r = ::poll(fds, 2, poll_timeout_ms(deadline));
        if (r == 0 && deadline != no_deadline && std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(text(msg::kWriteTimedOut, m.pid));
    }
    return {};
}

// Line and newline go out as one buffer under one deadline. The text is not searched for newlines,
// so an embedded one makes the child see two lines.
std::expected<void, std::string> Process::write_line(std::string_view line, Deadline deadline,
                                                     std::stop_token stop) {
    std::string buf;
    buf.reserve(line.size() + 1);
    buf.append(line);
    buf.push_back('\n');
    return write_all(buf, deadline, std::move(stop));
}

// The child reads end of file once no other process holds the write end. Later writes fail with
// kStdinClosed, and calling this again does nothing.
void Process::close_stdin() {
    if (impl_) close_fd(impl_->in_fd);
}

// While waiting for stdout this also gathers stderr up to the side cap, so a child that logs
// moderately does not block on a full stderr pipe. A stream that was not piped gives Eof at once.
std::expected<std::string, ReadError> Process::read_line(Deadline deadline, std::stop_token stop) {
    if (!impl_) return std::unexpected(ReadError::Eof);
    return impl_->read_line(impl_->out_fd, impl_->out_buf, impl_->out_scanned, Impl::Want::Out,
                            deadline, stop);
}

std::expected<std::string, ReadError> Process::read_err_line(Deadline deadline, std::stop_token stop) {
    if (!impl_) return std::unexpected(ReadError::Eof);
    return impl_->read_line(impl_->err_fd, impl_->err_buf, impl_->err_scanned, Impl::Want::Err,
                            deadline, stop);
}

// Does not wait: the zero poll timeout takes only what is in the pipe now. The result begins with
// what read_err_line has not handed out, possibly in the middle of a line.
std::string Process::take_stderr() {
    if (!impl_) return {};
    Impl& m = *impl_;
    if (m.err_fd >= 0) {
        pollfd p{m.err_fd, POLLIN, 0};
        while (m.err_fd >= 0 && ::poll(&p, 1, 0) > 0 && Impl::read_some(m.err_fd, m.err_buf)) {
            p.fd = m.err_fd;
        }
    }
    m.err_scanned = 0;
    return std::exchange(m.err_buf, std::string());
}

// Reads both streams to their end before asking for the exit. Calling wait first would stop
// reading near 1 MiB, and a child writing 5 MiB would block and never exit. The streams end only
// when each holder of the write ends has closed them, so a grandchild that inherited stdout can
// outlast the child here.
std::expected<CollectedOutput, WaitError> Process::collect(Deadline deadline, std::stop_token stop) {
    if (!impl_) return std::unexpected(WaitError::Stopped);
    Impl& m = *impl_;
    auto p = m.pump(deadline, stop, Impl::Want::Both, [&] { return m.out_fd < 0 && m.err_fd < 0; });
    if (p == Impl::Pump::TimedOut) return std::unexpected(WaitError::TimedOut);
    if (p == Impl::Pump::Stopped) return std::unexpected(WaitError::Stopped);
    auto st = wait(deadline, stop);
    if (!st) return std::unexpected(st.error());
    // The buffers are emptied only on success. After a timeout or stop they keep what was read,
    // and a later collect continues from there.
    CollectedOutput out{std::exchange(m.out_buf, {}), std::exchange(m.err_buf, {}), *st};
    m.out_scanned = m.err_scanned = 0;
    return out;
}

// Learns the status without reaping, so the pid stays reserved and the call can be repeated with
// the same result. An exit already noticed is returned even if stop was requested.
std::expected<ExitStatus, WaitError> Process::wait(Deadline deadline, std::stop_token stop) {
    if (!impl_) return std::unexpected(WaitError::Stopped);
    Impl& m = *impl_;
    auto p = m.pump(deadline, stop, Impl::Want::Exit, [&] { return m.exited(); });
    if (p == Impl::Pump::TimedOut) return std::unexpected(WaitError::TimedOut);
    if (p == Impl::Pump::Stopped) return std::unexpected(WaitError::Stopped);
    std::lock_guard lock(m.state_mu);
    return *m.status;
}

// An empty result means still running, or a handle that holds no process.
std::optional<ExitStatus> Process::try_wait() {
    if (!impl_) return std::nullopt;
    std::lock_guard lock(impl_->state_mu);
    impl_->check_exit_locked();
    return impl_->status;
}

// Reaches the child alone, not its group. Holding state_mu keeps kill_tree from reaping between
// the check and the signal, so a bare pid cannot have passed to another process. ESRCH counts as
// success.
std::expected<void, std::string> Process::signal(int sig) {
    if (!impl_) return std::unexpected(text(msg::kNoSuchProcess, -1));
    Impl& m = *impl_;
    std::lock_guard lock(m.state_mu);
    if (m.reaped) return std::unexpected(text(msg::kNoSuchProcess, m.pid));
    int r = m.pidfd >= 0 ? pidfd_send_signal(m.pidfd, sig) : ::kill(m.pid, sig);
    if (r != 0 && errno != ESRCH) return std::unexpected(text(msg::kSignalFailed, m.pid, errno_text(errno)));
    return {};
}

// Blocks until the child is reaped. The handle stays usable afterwards: the status and any
// buffered output can still be read.
void Process::kill_tree() {
    if (impl_) impl_->kill_tree();
}

// ---- processes we did not start ----

std::expected<void, std::string> kill_process_tree(pid_t pid, KillTreeOptions options) {
    // Zero and negative pids are refused because kill gives them another meaning, a whole process
    // group or every process we may signal.
    if (pid <= 0) return std::unexpected(text(msg::kNoSuchProcess, pid));
    if (pid == ::getpid()) return std::unexpected(text(msg::kOwnProcess, pid));
    // Opened before anything is read about the process, so that the facts gathered below can be
    // tied to this descriptor.
    int fd = pidfd_open(pid);
    if (fd < 0 && errno != ENOSYS) return std::unexpected(text(msg::kNoSuchProcess, pid));
    auto release = [&] {
        if (fd >= 0) ::close(fd);
    };
    auto self = read_stat(pid);
    auto uid = process_uid(pid);
    // The executable as the /proc scan names it (" (deleted)" dropped), so a
    // worker whose file was rebuilt meanwhile still matches.
    auto entry = read_user_process(pid);
    const fs::path exe = entry ? entry->exe : fs::path();
    // Still alive after the reads: then they describe the process the pidfd holds.
    if (fd >= 0 && pidfd_send_signal(fd, 0) != 0) self.reset();
    if (!self || !uid) {
        release();
        return std::unexpected(text(msg::kNoSuchProcess, pid));
    }
    if (*uid != ::getuid()) {
        release();
        return std::unexpected(text(msg::kNotOurProcess, pid));
    }
    // The scanned name is a resolved path, so the expected one is resolved as well, following
    // symlinks and "..". If that fails it is compared as given. An unreadable entry has an empty
    // path and does not match a real program.
    if (options.expected_exe) {
        std::error_code ec;
        fs::path want = fs::weakly_canonical(*options.expected_exe, ec);
        if (ec) want = *options.expected_exe;
        if (exe != want) {
            release();
            return std::unexpected(text(msg::kOtherProgram, pid, exe.string(), want.string()));
        }
    }
    // Descendants are pinned before the root dies, because its death re-parents them. The group is
    // included only if the process leads it; otherwise the group may hold siblings, such as other
    // parts of a shell pipeline, that are not below it.
    auto pinned = pin(tree_of(pid, self->pgid == pid ? std::optional<pid_t>(pid) : std::nullopt));
    int r = fd >= 0 ? pidfd_send_signal(fd, SIGKILL) : ::kill(pid, SIGKILL);
    // Saved because release may change errno. The root is signalled before its descendants, so it
    // cannot start replacements for them, and ESRCH just means it had already gone. Nothing here
    // waits for the deaths.
    int err = errno;
    release();
    kill_pinned(pinned);
    if (r != 0 && err != ESRCH) return std::unexpected(text(msg::kSignalFailed, pid, errno_text(err)));
    return {};
}

}  // namespace vx
