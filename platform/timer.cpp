// The real and manual clocks of vx/clock.h, local time stamps, and the timer
// thread of vx/timer.h.
// A timer's thread owns its callback and clock reference; the Timer object only
// holds the jthread, so a callback may even destroy its own Timer.
#include "vx/timer.h"

#include "vx/deadline.h"
#include "thread_name.h"

namespace vx {
namespace {

class RealClock final : public Clock {
public:
    // The steady clock serves for waiting because a change of the wall clock does not move it;
    // system_now is for dates.
    time_point now() const override { return std::chrono::steady_clock::now(); }
    system_time system_now() const override { return std::chrono::system_clock::now(); }
    // The mutex and condition variable are locals that nothing notifies, and the predicate is
    // constantly false, so the wait is left to the time and the stop token. The result depends on
    // the stop token alone: a stop that coincides with the deadline gives false.
    bool sleep_until(time_point t, std::stop_token stop) override {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        detail::wait_until(cv, lock, t, stop, [] { return false; });
        return !stop.stop_requested();
    }
};

}  // namespace

std::string local_time_text(std::time_t t, const char* format) {
    std::tm local{};
    if (!localtime_r(&t, &local)) return {};
    char buf[64];
    // strftime returns 0 when the text and its terminator do not fit in 64 bytes, so a long format
    // gives an empty string, not a cut one.
    return std::string(buf, std::strftime(buf, sizeof buf, format, &local));
}

Clock& real_clock() {
    static RealClock* clock = new RealClock;  // never destroyed: detached threads may use it
    return *clock;
}

ManualClock::ManualClock()
    : ManualClock(std::chrono::steady_clock::now(), std::chrono::system_clock::now()) {}

ManualClock::ManualClock(time_point start, system_time system_start)
    : now_(start), system_now_(system_start) {}

Clock::time_point ManualClock::now() const {
    std::lock_guard lock(mu_);
    return now_;
}

Clock::system_time ManualClock::system_now() const {
    std::lock_guard lock(mu_);
    return system_now_;
}

bool ManualClock::sleep_until(time_point t, std::stop_token stop) {
    std::unique_lock lock(mu_);
    ++sleepers_;
    cv_.notify_all();  // wait_for_sleepers
    // The wait releases mu_, which lets advance() and sleepers() run. It returns at once when t
    // has already been reached, and a stop request wakes it without a notify.
    bool due = cv_.wait(lock, stop, [&] { return now_ >= t; });
    --sleepers_;
    return due && !stop.stop_requested();
}

void ManualClock::advance(duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
    // The cast cuts d to the system clock's tick, which may be coarser than the steady clock's.
    system_now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    cv_.notify_all();
}

std::size_t ManualClock::sleepers() const {
    std::lock_guard lock(mu_);
    return sleepers_;
}

bool ManualClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    // Shares cv_ with the sleepers, whose arrival notifies it. A departure needs no notify, since
    // a lower count cannot make this condition true.
    return cv_.wait_for(lock, timeout, [&] { return sleepers_ >= n; });
}

Timer::Timer(std::string name, Clock::duration first, Clock::duration interval, Callback fn,
             Clock& clock) {
    // The thread keeps a bare pointer, so the clock must outlive it, even after a detach.
    Clock* c = &clock;
    thread_ = std::jthread([name = std::move(name), first, interval, fn = std::move(fn),
                            c](std::stop_token stop) mutable {
        detail::set_thread_name(name);
        auto next = c->now() + first;
        while (c->sleep_until(next, stop)) {
            fn(stop);
            if (interval == Clock::duration::zero() || stop.stop_requested()) return;
            next += interval;
            // Adding the interval to the planned time avoids drift; missed ticks are dropped, not
            // caught up. With an interval of 10, a tick due at 0 whose callback ends at 4 is
            // followed by one at 10; if it ends at 35, the next is at 45.
            if (auto now = c->now(); next <= now) next = now + interval;
        }
    });
}

Timer& Timer::operator=(Timer&& other) noexcept {
    if (this != &other) {
        // Without this, jthread's own move assignment would join the old thread, which cannot work
        // when a callback assigns to its own Timer.
        cancel();
        thread_ = std::move(other.thread_);
    }
    return *this;
}

void Timer::cancel() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    // A thread cannot join itself. Detached, it finishes the callback and then leaves the loop on
    // the stop request; in the other branch the callback is no longer running when cancel()
    // returns.
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

}  // namespace vx
