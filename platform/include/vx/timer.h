// vx::Timer: runs a callback once after a delay or repeatedly at an interval,
// on a thread of its own, timed by a vx::Clock (a ManualClock in tests).
// Cancelling (or destroying) stops it and joins its thread; a callback that
// is running finishes first, so callbacks stay short or watch their token.
#pragma once

#include "vx/clock.h"

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>

namespace vx {

class Timer {
public:
    using Callback = std::function<void(std::stop_token)>;

    Timer() = default;
    Timer(Timer&&) noexcept = default;
    Timer& operator=(Timer&& other) noexcept;
    ~Timer() { cancel(); }

    // Calls fn once, `delay` after now. fn may take a std::stop_token.
    template <class F>
    static Timer once(std::string name, Clock::duration delay, F&& fn, Clock& clock = real_clock()) {
        return Timer(std::move(name), delay, Clock::duration::zero(), wrap(std::forward<F>(fn)), clock);
    }
    // Calls fn every `interval`, the first time one interval after now, until
    // cancelled. Ticks missed while a callback ran late are skipped.
    template <class F>
    static Timer every(std::string name, Clock::duration interval, F&& fn, Clock& clock = real_clock()) {
        return Timer(std::move(name), interval, interval, wrap(std::forward<F>(fn)), clock);
    }

    // Stops the timer and waits for its thread; from inside the callback it
    // only stops it. Idempotent.
    void cancel();
    bool active() const { return thread_.joinable(); }

private:
    Timer(std::string name, Clock::duration first, Clock::duration interval, Callback fn, Clock& clock);
    template <class F>
    static Callback wrap(F&& fn) {
        if constexpr (std::is_invocable_v<F&, std::stop_token>)
            return Callback(std::forward<F>(fn));
        else
            return [f = std::forward<F>(fn)](std::stop_token) mutable { f(); };
    }

    std::jthread thread_;
};

}  // namespace vx
