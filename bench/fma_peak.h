// This machine's F32 FMA peak, measured by a register-resident loop
// (256-bit, and 512-bit where the CPU has it) in CPU time per thread, so
// that a loaded machine gives comparable figures; benchmarks that report a
// fraction of the peak share it.
#pragma once

#include <immintrin.h>

#include <benchmark/benchmark.h>

#include <ctime>
#include <map>
#include <thread>
#include <vector>

namespace vx::bench {

inline constexpr long kFmaRounds = 20'000'000;

__attribute__((target("avx2,fma"))) inline double fma_loop_256() {
    __m256 a[10];
    const __m256 m = _mm256_set1_ps(0.999999f), c = _mm256_set1_ps(1e-7f);
    for (int i = 0; i < 10; ++i) a[i] = _mm256_set1_ps(float(i));
    for (long r = 0; r < kFmaRounds; ++r) {
#pragma GCC unroll 10
        for (int i = 0; i < 10; ++i) a[i] = _mm256_fmadd_ps(a[i], m, c);
    }
    float out[8];
    __m256 s = a[0];
    for (int i = 1; i < 10; ++i) s = _mm256_add_ps(s, a[i]);
    _mm256_storeu_ps(out, s);
    benchmark::DoNotOptimize(out);
    return 2.0 * 8 * 10 * kFmaRounds;
}

__attribute__((target("avx512f"))) inline double fma_loop_512() {
    __m512 a[12];
    const __m512 m = _mm512_set1_ps(0.999999f), c = _mm512_set1_ps(1e-7f);
    for (int i = 0; i < 12; ++i) a[i] = _mm512_set1_ps(float(i));
    for (long r = 0; r < kFmaRounds; ++r) {
#pragma GCC unroll 12
        for (int i = 0; i < 12; ++i) a[i] = _mm512_fmadd_ps(a[i], m, c);
    }
    __m512 s = a[0];
    for (int i = 1; i < 12; ++i) s = _mm512_add_ps(s, a[i]);
    float out[16];
    _mm512_storeu_ps(out, s);
    benchmark::DoNotOptimize(out);
    return 2.0 * 16 * 12 * kFmaRounds;
}

inline double cpu_seconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

inline bool cpu_has_avx512() { return __builtin_cpu_supports("avx512f"); }

// FLOP per CPU second of `threads` copies of the loop running together, summed.
inline double fma_peak(int threads, bool wide) {
    static std::map<std::pair<int, bool>, double> cache;
    if (auto it = cache.find({threads, wide}); it != cache.end()) return it->second;
    std::vector<std::thread> pool;
    std::vector<double> rate(threads);
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([&, i] {
            const double t0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
            const double flops = wide ? fma_loop_512() : fma_loop_256();
            rate[i] = flops / (cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - t0);
        });
    for (auto& t : pool) t.join();
    double total = 0;
    for (double r : rate) total += r;
    return cache[{threads, wide}] = total;
}

}  // namespace vx::bench
