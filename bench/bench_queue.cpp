// Run queue throughput: 1,000 tiny runs passing through admission, one after
// another and from 16 racing submitters that poll without sleeping (the
// worst case for the lanes lock; real sessions poll every 120 ms).
#include "vx/flow/queue/run_queue.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using vx::app::RunQueue;

constexpr int kRuns = 1000;

vx::records::QueueEntry entry(const std::string& id) { return {id, "bench", 0, "pending"}; }

// Each pass drives one queue on a single thread, and each run is finished before the next is
// enqueued, so there is no contention and the figure is the base cost that the racing case adds
// to.
void BM_QueueSequentialRuns(benchmark::State& state) {
    std::vector<std::string> ids;
    for (int i = 0; i < kRuns; ++i) ids.push_back("run-" + std::to_string(i));
    for (auto _ : state) {
        RunQueue q;
        for (const auto& id : ids) {
            (void)vx::app::queue_enqueue(q, entry(id), false);
            // The snapshot is taken while the run is still waiting, so its cost is part of the
            // time per run here; the racing benchmark takes none.
            benchmark::DoNotOptimize(vx::app::queue_snapshot(q));
            if (!vx::app::queue_try_start(q, id)) state.SkipWithError("not admitted");
            vx::app::queue_finish(q, id);
        }
    }
    state.SetItemsProcessed(state.iterations() * kRuns);
}
BENCHMARK(BM_QueueSequentialRuns)->Unit(benchmark::kMillisecond);

void BM_QueueRacingSubmitters(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    for (auto _ : state) {
        RunQueue q;
        std::atomic<int> next{0};
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                // The shared counter gives each index to exactly one thread. Every thread draws
                // one index too many before it stops, so with 16 threads the counter ends at 1016
                // while 1000 runs are made.
                for (int i = next++; i < kRuns; i = next++) {
                    const std::string id = std::to_string(t) + "-" + std::to_string(i);
                    while (!vx::app::queue_enqueue(q, entry(id), i % 4 == 0)) std::this_thread::yield();
                    while (!vx::app::queue_try_start(q, id)) std::this_thread::yield();
                    vx::app::queue_finish(q, id);
                }
            });
        for (auto& th : pool) th.join();
    }
    state.SetItemsProcessed(state.iterations() * kRuns);
}
// Real time is needed because the work happens in the pool's threads, while the main thread mostly
// waits in join.
BENCHMARK(BM_QueueRacingSubmitters)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
