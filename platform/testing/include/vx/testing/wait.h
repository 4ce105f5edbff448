// Waiting in tests for something to happen, always with a deadline, in place
// of fixed sleeps: a condition checked in short steps, whether a pid still
// runs, and the end of a process we need not have started (through its pidfd).
#pragma once

#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace vx::testing {

// Checks `done` every two milliseconds until it holds or `limit` has passed;
// returns its last answer.
template <class Done>
bool wait_until(Done&& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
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
// after `limit`.
inline bool ends_within(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH || wait_until([&] { return !running(pid); }, limit);
    pollfd p{fd, POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, static_cast<int>(limit.count()));
    while (r < 0 && errno == EINTR);
    ::close(fd);
    return r > 0 || !running(pid);
}

}  // namespace vx::testing
