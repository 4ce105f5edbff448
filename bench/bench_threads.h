// The threads an engine benchmark computes on: the engines' own rule
// (vx::tensor::engine_threads: VEXLUME_THREADS, else the CPUs this process
// may use), never the machine's CPU count, so that a figure is the one the
// program would give here; a thread beyond the usable CPUs only waits at
// ggml's barriers. A benchmark that also measures fewer threads names them;
// each count comes once, none above the engines'.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "vx/tensor/threads.h"

namespace vx::bench {

// The engines' count, then each of `fewer` below it.
inline std::vector<int64_t> thread_counts(std::initializer_list<int64_t> fewer = {}) {
    const int64_t all = vx::tensor::engine_threads();
    std::vector<int64_t> counts{all};
    for (int64_t n : fewer)
        if (n > 0 && n < all && std::find(counts.begin(), counts.end(), n) == counts.end()) counts.push_back(n);
    return counts;
}

// ->Apply(with_threads<2>): one run per count of thread_counts({2}), as the argument "threads".
template <int64_t... Fewer>
void with_threads(::benchmark::internal::Benchmark* b) {
    for (int64_t n : thread_counts({Fewer...})) b->Arg(n);
    b->ArgName("threads");
}

}  // namespace vx::bench
