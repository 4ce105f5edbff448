// Deadlines for every blocking wait of the program: an absolute point on the
// steady clock, `no_deadline` for "wait until done or stopped", and the one
// helper the primitives share to wait on a condition variable with a
// deadline and a stop token. Time that a test must move goes through vx::Clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <stop_token>
#include <utility>

namespace vx {

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline no_deadline = Deadline::max();

// Why a wait for something else (a task, a process) returned without it.
enum class WaitError { TimedOut, Stopped };

// now + d, saturating at no_deadline.
inline Deadline deadline_after(std::chrono::steady_clock::duration d) {
    auto now = std::chrono::steady_clock::now();
    if (d >= no_deadline - now) return no_deadline;
    return now + d;
}

// Milliseconds left until `d` for poll(): -1 for no deadline, 0 when passed,
// rounded up so a poll never returns just before the deadline.
inline int poll_timeout_ms(Deadline d) {
    if (d == no_deadline) return -1;
    auto left = d - std::chrono::steady_clock::now();
    if (left <= left.zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

namespace detail {
// Waits until pred() holds, the deadline passes or stop is requested; returns
// pred(). The stop callback of condition_variable_any wakes the wait at once.
template <class Lock, class Pred>
bool wait_until(std::condition_variable_any& cv, Lock& lock, Deadline d, std::stop_token stop,
                Pred pred) {
    if (d == no_deadline) return cv.wait(lock, std::move(stop), std::move(pred));
    return cv.wait_until(lock, std::move(stop), d, std::move(pred));
}
}  // namespace detail

}  // namespace vx
