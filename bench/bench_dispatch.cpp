// The asynchronous hop: the cheapest asynchronous command (get_config) through
// dispatch() with an answer callback and through the blocking invoke(), and
// bare vx::spawn round trips, one caller and eight racing callers.
#include "vx/dispatch/dispatch.h"
#include "vx/dispatch/invoke.h"
#include "vx/shell/bootstrap.h"
#include "vx/task.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// One answer awaited by the caller, as the HTTP layer's completion would be.
struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    // Notifies while holding the lock, so the waiting thread can't return and destroy this object
    // before notify_one has finished.
    void settle() {
        std::lock_guard lock(mu);
        done = true;
        cv.notify_one();
    }
    void wait() {
        // The predicate covers an answer that arrives before the wait begins, as well as spurious
        // wake-ups. Clearing the flag readies the object for the next iteration, so each settle
        // must be matched by one wait.
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return done; });
        done = false;
    }
};

struct Home {
    // The process id keeps benchmark processes running at the same time out of each other's
    // folders.
    fs::path root = fs::temp_directory_path() / ("vx-bench-dispatch-" + std::to_string(::getpid()));
    Home() {
        fs::remove_all(root);
        fs::create_directories(root / "home");
        ::setenv("VEXLUME_HOME", root.c_str(), 1);
        ::setenv("HOME", (root / "home").c_str(), 1);
        // Comes last, so that the folders exist and both variables point at them before the kernel
        // starts.
        vx::app::start_dispatcher(vx::app::bootstrap_kernel_or_exit());
    }
    ~Home() { fs::remove_all(root); }
};

// A static local is constructed once even when eight benchmark threads arrive together; the others
// block until it is ready.
void ensure_home() { static Home home; }

void BM_DispatchGetConfig(benchmark::State& state) {
    ensure_home();
    Waiter w;
    for (auto _ : state) {
        // Built afresh in each iteration because dispatch is given it by move, so its cost is part
        // of the timing.
        vx::app::Payload p;
        p.args = vx::Json{{"key", "db.path"}};
        bool ok = vx::app::dispatch("get_config", std::move(p), [&w](vx::app::Reply r) {
            benchmark::DoNotOptimize(r);
            w.settle();
        });
        if (!ok) state.SkipWithError("no get_config");
        // Keeps one command in flight per thread, and keeps w alive for the callback that holds it
        // by reference.
        w.wait();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_InvokeGetConfig(benchmark::State& state) {
    ensure_home();
    const vx::Json args{{"key", "db.path"}};
    for (auto _ : state) {
        auto r = vx::app::invoke("get_config", args);
        if (!r) state.SkipWithError("get_config failed");
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SpawnRoundTrip(benchmark::State& state) {
    for (auto _ : state) {
        auto t = vx::spawn("bench", [] { return 1; });
        // get() waits for the task's result, so the time covers the way there and back.
        benchmark::DoNotOptimize(t.get());
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_DispatchGetConfig)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_InvokeGetConfig)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_SpawnRoundTrip)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
