// This machine's read bandwidth at a benchmark's thread count: each thread
// sums its own part of 1.2 GB (beyond any cache) over eight 256-bit
// accumulators, so that the loads, not the adds, bound it. The threads start
// once; each writes its part (its pages are then its own) and reads it once
// before the timed rounds, and the threads meet at a barrier around every
// round, so neither a thread's start nor a first touch of a page is timed;
// the best of five rounds. Benchmarks that report a share of the memory
// bound measure it in the same run at their own thread count
// (bench/tests/read_bandwidth_test.cpp holds it above what a copy reads).
#pragma once

#include <immintrin.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace vx::bench {

inline constexpr size_t kProbeBytes = size_t(1.2e9);

// The sum of n words (a multiple of 32) over eight 256-bit accumulators, so
// that the loads, not the adds, bound it. Left out of the sanitizers' checks:
// a check on every load would make a sanitizer build's probe time the checks
// instead of memory, and the copies it is compared with run uninstrumented.
__attribute__((target("avx2"), no_sanitize("address", "thread", "undefined"))) inline uint64_t sum_words(const uint64_t* p, size_t n) {
    __m256i acc[8];
    for (auto& a : acc) a = _mm256_setzero_si256();
    for (size_t k = 0; k < n; k += 32)
        // unrolled, so that the sums stay in registers: without it GCC keeps
        // them on the stack at -O2 and the loop, not memory, sets the pace
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j)
            acc[j] = _mm256_add_epi64(acc[j], _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k + 4 * j)));
    for (int j = 1; j < 8; ++j) acc[0] = _mm256_add_epi64(acc[0], acc[j]);
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc[0]);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

// Runs `threads` threads over `rounds` rounds: prepare(i) once per thread,
// then round(i) in every round, all threads meeting at a barrier before and
// after each; the seconds of each round, from the barrier that starts it to
// the one that ends it.
template <class Prepare, class Round>
std::vector<double> timed_rounds(int threads, int rounds, Prepare prepare, Round round) {
    using Clock = std::chrono::steady_clock;
    std::vector<Clock::time_point> marks;
    marks.reserve(size_t(rounds) + 1);
    std::barrier sync(threads, [&]() noexcept { marks.push_back(Clock::now()); });
    std::vector<std::jthread> pool;
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([&, i] {
            prepare(i);
            sync.arrive_and_wait();
            for (int r = 0; r < rounds; ++r) {
                round(i);
                sync.arrive_and_wait();
            }
        });
    pool.clear();
    std::vector<double> seconds;
    for (size_t r = 1; r < marks.size(); ++r) seconds.push_back(std::chrono::duration<double>(marks[r] - marks[r - 1]).count());
    return seconds;
}

// Bytes per second that `threads` threads read, summing disjoint parts of
// `bytes`: the best of five rounds after one that warms.
inline double read_bandwidth(int threads, size_t bytes = kProbeBytes) {
    threads = std::max(threads, 1);
    const size_t per = bytes / 8 / size_t(threads) / 32 * 32;
    std::unique_ptr<uint64_t[]> words(new uint64_t[per * size_t(threads)]);
    std::vector<uint64_t> sums(static_cast<size_t>(threads));
    auto part = [&](int i) { return words.get() + size_t(i) * per; };
    const auto seconds = timed_rounds(
        threads, 6, [&](int i) { std::fill_n(part(i), per, uint64_t(1)); },
        [&](int i) { sums[size_t(i)] += sum_words(part(i), per); });
    benchmark::DoNotOptimize(sums);
    return double(per * size_t(threads) * 8) / *std::min_element(seconds.begin() + 1, seconds.end());
}

}  // namespace vx::bench
