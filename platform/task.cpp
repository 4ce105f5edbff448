// The task pool behind vx::spawn and the spawner thread of vx/task.h. Pool
// threads are detached and the pool state is never destroyed, so a job that
// outlives main() never touches freed memory. Jobs are taken first-in first-out.
#include "vx/task.h"

#include "thread_name.h"
#include "vx/log.h"

#include <deque>
#include <pthread.h>
#include <thread>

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

struct Pool {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<std::string, std::move_only_function<void()>>> jobs;
    std::size_t threads = 0;
    std::size_t idle = 0;
    std::chrono::milliseconds idle_timeout{60'000};
};

Pool& pool() {
    static Pool* p = new Pool;
    return *p;
}

void pool_thread() {
    Pool& p = pool();
    set_thread_name("vx-pool");
    std::unique_lock lock(p.mu);
    for (;;) {
        ++p.idle;
        auto since = std::chrono::steady_clock::now();
        while (p.jobs.empty() &&
               p.cv.wait_until(lock, since + p.idle_timeout) != std::cv_status::timeout) {
        }
        --p.idle;
        if (p.jobs.empty()) {
            --p.threads;
            return;
        }
        auto [name, job] = std::move(p.jobs.front());
        p.jobs.pop_front();
        lock.unlock();
        set_thread_name(name);
        job();  // the wrapper made by spawn() catches everything
        job = nullptr;
        set_thread_name("vx-pool");
        lock.lock();
    }
}

}  // namespace

void submit_job(std::string name, std::move_only_function<void()> job) {
    Pool& p = pool();
    std::lock_guard lock(p.mu);
    p.jobs.emplace_back(std::move(name), std::move(job));
    if (p.idle >= p.jobs.size()) {
        p.cv.notify_one();
        return;
    }
    try {
        std::thread(pool_thread).detach();
        ++p.threads;
    } catch (const std::system_error& e) {
        // The job stays queued for the next free thread.
        VX_ERROR("vexlume::task", "cannot start a pool thread: {}", e.what());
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
    return {p.threads, p.idle, p.jobs.size()};
}

void set_task_pool_idle_timeout(std::chrono::milliseconds timeout) {
    auto& p = detail::pool();
    std::lock_guard lock(p.mu);
    p.idle_timeout = timeout;
    p.cv.notify_all();  // idle threads re-arm with the new time-out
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

bool Spawner::on_spawner_thread() const { return std::this_thread::get_id() == spawner_state().id; }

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
