// Waiting in tests for something to happen, always with a deadline, in place
// of fixed sleeps: a condition checked in short steps, whether a pid still
// runs, the end of a process we need not have started (through its pidfd),
// and whether a thread sleeps in a lock or condition wait. Every limit is
// multiplied by VEXLUME_TEST_TIME_SCALE, as the CTest time-outs and the
// browser tests' waits are, so a slow or busy machine can raise them all.
#pragma once

#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace vx::testing {

// VEXLUME_TEST_TIME_SCALE: a whole number, 1 when unset or not one.
inline int time_scale() {
    static const int scale = [] {
        const char* v = std::getenv("VEXLUME_TEST_TIME_SCALE");
        if (!v || *v < '1' || *v > '9') return 1;
        char* end = nullptr;
        const long n = std::strtol(v, &end, 10);
        return *end == '\0' && n <= 1000 ? static_cast<int>(n) : 1;
    }();
    return scale;
}

inline std::chrono::milliseconds scaled(std::chrono::milliseconds limit) { return limit * time_scale(); }

// The bound a test gives work that it waits for by its end (a reply, a
// state, an exit): far beyond what the work takes, so only a fault reaches it.
inline constexpr std::chrono::milliseconds kWorkLimit = std::chrono::seconds(60);

// kWorkLimit, scaled.
inline std::chrono::milliseconds work_limit() { return scaled(kWorkLimit); }
// A steady-clock deadline (vx::Deadline) work_limit() from now.
inline std::chrono::steady_clock::time_point work_deadline() { return std::chrono::steady_clock::now() + work_limit(); }

// Checks `done` every two milliseconds until it holds or `limit` (scaled)
// has passed; returns its last answer.
template <class Done>
bool wait_until(Done&& done, std::chrono::milliseconds limit = kWorkLimit) {
    const auto end = std::chrono::steady_clock::now() + scaled(limit);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// In /proc and neither a zombie nor dead.
inline bool running(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    if (!std::getline(f, s)) return false;
    const auto close = s.rfind(')');
    const char state = close != std::string::npos && close + 2 < s.size() ? s[close + 2] : '?';
    return state != 'Z' && state != 'X';
}

// Waits until `pid` has ended (a zombie counts); false when it still runs
// after `limit` (scaled).
inline bool ends_within(pid_t pid, std::chrono::milliseconds limit = kWorkLimit) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH || wait_until([&] { return !running(pid); }, limit);
    pollfd p{fd, POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, static_cast<int>(scaled(limit).count()));
    while (r < 0 && errno == EINTR);
    ::close(fd);
    return r > 0 || !running(pid);
}

// Whether thread `tid` of this process is blocked in a futex wait (a mutex,
// a shared mutex or a condition variable): what a test waits for to know a
// thread has reached a lock it must not pass, in place of a sleep.
inline bool blocked_in_lock(pid_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return f >> number && number == SYS_futex;
}

}  // namespace vx::testing
