// The program's task pool: vx::spawn(name, fn) runs fn on a cached pool of
// named threads that grows whenever every thread is busy (so a blocked task
// never starves another) and retires threads idle for a while. The returned
// vx::Task<T> is a small future: wait, wait with deadline and stop, get the
// result, request a stop. fn may take the task's std::stop_token.
// Dropping a Task does not stop it: the job runs on, detached. vx::post is the
// form without a result for callers that answer through a callback.
#pragma once

#include "vx/deadline.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vx {

namespace detail {

struct TaskStateBase {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
    bool taken = false;
    std::optional<std::string> failure;  // the job ended by an exception: its text
    std::stop_source stop;
};

template <class T>
struct TaskState : TaskStateBase {
    std::optional<T> value;
};
template <>
struct TaskState<void> : TaskStateBase {};

// A pool job; it is given its name and must not throw.
using PoolJob = std::move_only_function<void(std::string_view name)>;
// Hands a job to an idle pool thread, or to a new one when none is idle.
void submit_job(std::string name, PoolJob job);
// The text and log record of a job that ended by an exception.
std::string abnormal_end(std::string_view task_name, std::exception_ptr e);

template <class F>
using spawn_result_t = typename std::conditional_t<std::is_invocable_v<F&, std::stop_token>,
                                                   std::invoke_result<F&, std::stop_token>,
                                                   std::invoke_result<F&>>::type;

}  // namespace detail

template <class T>
class Task {
public:
    Task() = default;
    bool valid() const { return state_ != nullptr; }

    bool ready() const {
        std::lock_guard lock(state_->mu);
        return state_->done;
    }
    // Blocks until the job has ended.
    void wait() const {
        std::unique_lock lock(state_->mu);
        state_->cv.wait(lock, [&] { return state_->done; });
    }
    // Blocks until the job has ended, the deadline passes or `stop` is
    // requested (which does not stop the job; see request_stop).
    std::expected<void, WaitError> wait_for(Deadline deadline, std::stop_token stop = {}) const {
        std::unique_lock lock(state_->mu);
        if (detail::wait_until(state_->cv, lock, deadline, stop, [&] { return state_->done; }))
            return {};
        return std::unexpected(stop.stop_requested() ? WaitError::Stopped : WaitError::TimedOut);
    }
    // Waits, then hands over the result once; the error is the text of the
    // exception that ended the job (or of a second get).
    std::expected<T, std::string> get() {
        wait();
        std::lock_guard lock(state_->mu);
        if (state_->taken) return std::unexpected(std::string("task result already taken"));
        state_->taken = true;
        if (state_->failure) return std::unexpected(*state_->failure);
        if constexpr (std::is_void_v<T>)
            return {};
        else
            return std::move(*state_->value);
    }

    // Asks the job to stop through the token it was given.
    void request_stop() { state_->stop.request_stop(); }
    std::stop_source stop_source() const { return state_->stop; }

    // Made by spawn().
    explicit Task(std::shared_ptr<detail::TaskState<T>> s) : state_(std::move(s)) {}

private:
    std::shared_ptr<detail::TaskState<T>> state_;
};

// Runs fn on the pool under `name` (the thread's name while it runs).
template <class F>
Task<detail::spawn_result_t<std::decay_t<F>>> spawn(std::string name, F&& fn) {
    using Fn = std::decay_t<F>;
    using T = detail::spawn_result_t<Fn>;
    auto state = std::make_shared<detail::TaskState<T>>();
    detail::submit_job(std::move(name), [state, fn = Fn(std::forward<F>(fn))](std::string_view name) mutable {
        std::optional<std::string> failure;
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
        try {
            if constexpr (std::is_void_v<T>) {
                if constexpr (std::is_invocable_v<Fn&, std::stop_token>)
                    fn(state->stop.get_token());
                else
                    fn();
                value.emplace(true);
            } else if constexpr (std::is_invocable_v<Fn&, std::stop_token>) {
                value.emplace(fn(state->stop.get_token()));
            } else {
                value.emplace(fn());
            }
        } catch (...) {
            failure = detail::abnormal_end(name, std::current_exception());
        }
        {
            std::lock_guard lock(state->mu);
            if constexpr (!std::is_void_v<T>)
                if (value) state->value.emplace(std::move(*value));
            state->failure = std::move(failure);
            state->done = true;
        }
        state->cv.notify_all();
    });
    return Task<T>(std::move(state));
}

// Runs fn() on the pool under `name` with nothing to wait on: no task state,
// no stop token. An exception that ends fn is logged and dropped.
template <class F>
void post(std::string name, F&& fn) {
    detail::submit_job(std::move(name), [fn = std::decay_t<F>(std::forward<F>(fn))](std::string_view name) mutable {
        try {
            fn();
        } catch (...) {
            (void)detail::abnormal_end(name, std::current_exception());
        }
    });
}

// ---- pool tuning and observation (tests, diagnostics) ----

struct TaskPoolStats {
    std::size_t threads = 0;  // alive pool threads
    std::size_t idle = 0;     // of which waiting for a job
    std::size_t queued = 0;   // jobs not yet picked up
};
TaskPoolStats task_pool_stats();
// How long an idle thread waits for a job before it ends (default 60 s).
void set_task_pool_idle_timeout(std::chrono::milliseconds timeout);

// ---- the spawner thread ----

// One long-lived thread that runs the calls given to it, one at a time. Child
// processes are started there: the kernel's parent-death signal follows the
// thread that forked, so a child started from a pool thread that later
// retires would be killed with it. vx::Process::start uses it by default.
class Spawner {
public:
    // Runs fn on the spawner thread and returns its result (fn runs inline
    // when called from the spawner thread itself). fn must not throw.
    template <class F>
    std::invoke_result_t<F&> run(F&& fn) {
        using R = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<R>) {
            run_job([&] { fn(); });
        } else {
            std::optional<R> result;
            run_job([&] { result.emplace(fn()); });
            return std::move(*result);
        }
    }

private:
    void run_job(std::move_only_function<void()> job);
};
Spawner& spawner();

}  // namespace vx
