// This machine's read bandwidth: threads summing disjoint parts of 1.2 GB
// (beyond any cache) over eight 256-bit accumulators each, so that the loads,
// not the adds, bound it; the best of three reads. Benchmarks that report a
// share of the memory bound measure it in the same run.
#pragma once

#include <immintrin.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace vx::bench {

// The sum of n words (a multiple of 32) over eight 256-bit accumulators, so
// that the loads, not the adds, bound it.
__attribute__((target("avx2"))) inline uint64_t sum_words(const uint64_t* p, size_t n) {
    __m256i acc[8];
    for (auto& a : acc) a = _mm256_setzero_si256();
    for (size_t k = 0; k < n; k += 32)
        for (int j = 0; j < 8; ++j)
            acc[j] = _mm256_add_epi64(acc[j], _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k + 4 * j)));
    for (int j = 1; j < 8; ++j) acc[0] = _mm256_add_epi64(acc[0], acc[j]);
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc[0]);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

// Bytes per second of `threads` threads summing disjoint parts of `words`.
inline double read_bandwidth(const std::vector<uint64_t>& words, int threads) {
    std::vector<std::thread> pool;
    std::vector<uint64_t> sums(static_cast<size_t>(threads));
    const size_t per = words.size() / size_t(threads) / 32 * 32;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([&, i] { sums[size_t(i)] = sum_words(words.data() + size_t(i) * per, per); });
    for (auto& t : pool) t.join();
    benchmark::DoNotOptimize(sums);
    return double(per * size_t(threads) * 8) / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The best of three reads of 1.2 GB, beyond any cache.
inline double read_bandwidth(int threads) {
    std::vector<uint64_t> words(size_t(1.2e9 / 8), 1);
    double best = 0;
    for (int i = 0; i < 3; ++i) best = std::max(best, read_bandwidth(words, threads));
    return best;
}

}  // namespace vx::bench
