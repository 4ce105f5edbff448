// The task pool behind vx::spawn and vx::post, and the spawner thread of
// vx/task.h. A job is handed straight to an idle thread (the most recently
// idle first, through that thread's own slot), else to a new thread; the one
// shared lock guards only the idle list. A slot is a futex word, so a hand-off
// costs one wake-up call when the thread sleeps and none when it has not yet
// gone to sleep. Pool threads are detached and the pool state is never
// destroyed, so a job that outlives main() is safe.
#include "vx/task.h"

#include "thread_name.h"
#include "vx/log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <deque>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vx {
namespace detail {

void set_thread_name(std::string_view name) {
    char buf[16];
    std::size_t n = name.size() < 15 ? name.size() : 15;
    // Do not cut a UTF-8 sequence: back up over continuation bytes.
    if (n < name.size())
        while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    name.copy(buf, n);
    buf[n] = '\0';
    pthread_setname_np(pthread_self(), buf);
}

namespace {

struct Job {
    std::string name;
    PoolJob fn;
};

// One pool thread's hand-off slot. `state` orders the job: the submitter
// writes it and then sets kHanded; the thread reads it only after seeing
// kHanded. Only the thread moves kAwake -> kAsleep (before it sleeps) and
// kHanded -> kAwake (once it has the job); a submitter sets kHanded and wakes
// the thread when it was asleep.
struct Worker {
    static constexpr std::uint32_t kAwake = 0, kAsleep = 1, kHanded = 2;
    std::atomic<std::uint32_t> state{kAwake};
    std::optional<Job> job;
};

// Sleeps while *word is `expected`, at most until `until` (none: no limit);
// spurious returns are the caller's to tell apart.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                std::optional<std::chrono::steady_clock::time_point> until) {
    timespec ts{};
    timespec* timeout = nullptr;
    if (until) {
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        ts.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
        ts.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
        timeout = &ts;
    }
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

void futex_wake(std::atomic<std::uint32_t>& word, int count = 1) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

struct Pool {
    std::mutex mu;               // guards the idle list, the counts and the backlog only
    std::vector<Worker*> idle;   // most recently idle last
    std::deque<Job> backlog;     // jobs no thread could be started for
    std::size_t threads = 0;
    std::atomic<std::chrono::milliseconds::rep> idle_timeout_ms{60'000};
};

Pool& pool() {
    static Pool* p = new Pool;
    return *p;
}

void run_job(Job& job, std::string& current_name) {
    // Named after its job; a thread running the same job again is not renamed.
    if (job.name != current_name) {
        set_thread_name(job.name);
        current_name = job.name;
    }
    job.fn(job.name);  // the wrapper made by spawn()/post() catches everything
}

Job take_job(Worker* w) {
    Job job = std::move(*w->job);
    w->job.reset();
    w->state.store(Worker::kAwake, std::memory_order_relaxed);
    return job;
}

// Waits in the idle list for a hand-off; nullopt when the time-out passed
// and this thread has left the pool.
std::optional<Job> wait_for_job(Pool& p, Worker* w) {
    const auto since = std::chrono::steady_clock::now();
    for (;;) {
        std::uint32_t s = Worker::kAwake;
        if (!w->state.compare_exchange_strong(s, Worker::kAsleep, std::memory_order_acquire) &&
            s == Worker::kHanded)
            return take_job(w);
        // Asleep (a wake without a job re-reads the time-out, which
        // set_task_pool_idle_timeout may have changed).
        const auto until = since + std::chrono::milliseconds(p.idle_timeout_ms.load(std::memory_order_relaxed));
        if (std::chrono::steady_clock::now() < until) {
            futex_wait(w->state, Worker::kAsleep, until);
            if (w->state.load(std::memory_order_acquire) == Worker::kHanded) return take_job(w);
            continue;
        }
        {
            std::lock_guard pl(p.mu);
            auto it = std::find(p.idle.begin(), p.idle.end(), w);
            if (it != p.idle.end()) {
                p.idle.erase(it);
                --p.threads;
                return std::nullopt;
            }
        }
        // A submitter took this thread off the list: its job is on the way.
        while (w->state.load(std::memory_order_acquire) != Worker::kHanded)
            futex_wait(w->state, Worker::kAsleep, std::nullopt);
        return take_job(w);
    }
}

void pool_thread(Worker* w, Job first) {
    Pool& p = pool();
    std::string current_name;
    std::optional<Job> job(std::move(first));
    while (job) {
        run_job(*job, current_name);
        job.reset();
        {
            std::lock_guard lock(p.mu);
            if (!p.backlog.empty()) {
                job.emplace(std::move(p.backlog.front()));
                p.backlog.pop_front();
                continue;
            }
            p.idle.push_back(w);
        }
        job = wait_for_job(p, w);
    }
    delete w;
}

}  // namespace

void submit_job(std::string name, PoolJob fn) {
    Pool& p = pool();
    Job job{std::move(name), std::move(fn)};
    Worker* w = nullptr;
    {
        std::lock_guard lock(p.mu);
        if (!p.idle.empty()) {
            w = p.idle.back();
            p.idle.pop_back();
        } else {
            ++p.threads;
        }
    }
    if (w) {
        w->job.emplace(std::move(job));
        if (w->state.exchange(Worker::kHanded, std::memory_order_acq_rel) == Worker::kAsleep) futex_wake(w->state);
        return;
    }
    auto* fresh = new Worker;
    try {
        std::thread(pool_thread, fresh, std::move(job)).detach();
    } catch (const std::system_error& e) {
        // The job waits for the next thread that finishes one.
        VX_ERROR("vexlume::task", "cannot start a pool thread: {}", e.what());
        delete fresh;
        std::lock_guard lock(p.mu);
        --p.threads;
        p.backlog.push_back(std::move(job));
    }
}

std::string abnormal_end(std::string_view task_name, std::exception_ptr e) {
    std::string text;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        text = ex.what();
    } catch (...) {
        text = "unknown exception";
    }
    VX_ERROR("vexlume::task", "task {} ended abnormally: {}", task_name, text);
    return text;
}

}  // namespace detail

TaskPoolStats task_pool_stats() {
    auto& p = detail::pool();
    std::lock_guard lock(p.mu);
    return {p.threads, p.idle.size(), p.backlog.size()};
}

void set_task_pool_idle_timeout(std::chrono::milliseconds timeout) {
    auto& p = detail::pool();
    p.idle_timeout_ms.store(timeout.count(), std::memory_order_relaxed);
    std::lock_guard lock(p.mu);
    for (auto* w : p.idle) detail::futex_wake(w->state);  // idle threads re-arm with the new time-out
}

// ---- spawner ----

namespace {

struct SpawnerState {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::move_only_function<void()>> jobs;
    std::thread::id id;
};

SpawnerState& spawner_state() {
    static SpawnerState* s = [] {
        auto* st = new SpawnerState;  // never destroyed, like its thread
        std::thread t([st] {
            detail::set_thread_name("vx-spawner");
            std::unique_lock lock(st->mu);
            for (;;) {
                st->cv.wait(lock, [&] { return !st->jobs.empty(); });
                auto job = std::move(st->jobs.front());
                st->jobs.pop_front();
                lock.unlock();
                job();
                job = nullptr;
                lock.lock();
            }
        });
        st->id = t.get_id();
        t.detach();
        return st;
    }();
    return *s;
}

}  // namespace

Spawner& spawner() {
    static Spawner* s = new Spawner;
    spawner_state();
    return *s;
}

void Spawner::run_job(std::move_only_function<void()> job) {
    SpawnerState& st = spawner_state();
    if (std::this_thread::get_id() == st.id) {
        job();
        return;
    }
    std::mutex done_mu;
    std::condition_variable done_cv;
    bool done = false;
    {
        std::lock_guard lock(st.mu);
        st.jobs.emplace_back([&] {
            job();
            std::lock_guard l(done_mu);
            done = true;
            done_cv.notify_one();
        });
    }
    st.cv.notify_one();
    std::unique_lock lock(done_mu);
    done_cv.wait(lock, [&] { return done; });
}

}  // namespace vx
