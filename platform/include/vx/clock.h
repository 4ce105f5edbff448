// vx::Clock: the injectable source of time for modules whose intervals a test
// must move (timers, polls, retention). real_clock() is the machine's clocks;
// ManualClock only moves when a test advances it, and wakes its sleepers then.
// Waits of the blocking primitives use the real steady clock directly.
// local_time_text writes a time stamp as local time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <mutex>
#include <stop_token>
#include <string>

namespace vx {

class Clock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;
    using system_time = std::chrono::system_clock::time_point;

    virtual ~Clock() = default;
    virtual time_point now() const = 0;          // monotonic: intervals and deadlines
    virtual system_time system_now() const = 0;  // wall clock: time stamps shown or stored
    // Blocks until now() >= t or stop is requested; false when stopped.
    virtual bool sleep_until(time_point t, std::stop_token stop) = 0;
    bool sleep_for(duration d, std::stop_token stop) { return sleep_until(now() + d, std::move(stop)); }
};

// The process-wide real clock (steady_clock and system_clock).
Clock& real_clock();

class ManualClock final : public Clock {
public:
    // Starts at the current real times unless told otherwise.
    ManualClock();
    ManualClock(time_point start, system_time system_start);

    time_point now() const override;
    system_time system_now() const override;
    bool sleep_until(time_point t, std::stop_token stop) override;

    // Moves both clocks forward and wakes sleepers whose time has come.
    void advance(duration d);

    // Threads currently inside sleep_until.
    std::size_t sleepers() const;
    // Waits (in real time, at most `timeout`) until at least n threads sleep;
    // lets a test advance only once a timer is waiting.
    bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex mu_;
    mutable std::condition_variable_any cv_;
    time_point now_;
    system_time system_now_;
    std::size_t sleepers_ = 0;
};

// `t` as local time in strftime's `format` (at most 63 bytes of text), by
// default "%Y-%m-%d %H:%M:%S"; "" when the time has no local form.
std::string local_time_text(std::time_t t, const char* format = "%Y-%m-%d %H:%M:%S");

}  // namespace vx
