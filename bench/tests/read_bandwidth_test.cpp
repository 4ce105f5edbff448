// The benchmarks' read-bandwidth probe against a copy of a known size by as
// many threads: the copy reads no faster than the probe says memory can be
// read, as the benchmarks compare (the workload's median to the probe's
// best), so a share of the bound (of_bound) is not above 1 because the probe
// read too slowly.
#include "read_bandwidth.h"

#include "vx/tensor/threads.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Bytes a second that `threads` threads read copying disjoint parts of
// `bytes`, each its own part, warmed: the median of five rounds.
double copy_read_rate(int threads, size_t bytes) {
    const size_t per = bytes / size_t(threads);
    std::unique_ptr<char[]> from(new char[per * size_t(threads)]), to(new char[per * size_t(threads)]);
    auto seconds = vx::bench::timed_rounds(
        threads, 6,
        [&](int i) {
            std::memset(from.get() + size_t(i) * per, 1, per);
            std::memset(to.get() + size_t(i) * per, 0, per);
        },
        [&](int i) { std::memcpy(to.get() + size_t(i) * per, from.get() + size_t(i) * per, per); });
    seconds.erase(seconds.begin());  // the warming round
    std::nth_element(seconds.begin(), seconds.begin() + 2, seconds.end());
    return double(per * size_t(threads)) / seconds[2];
}

TEST(ReadBandwidth, NoCopyReadsFasterThanTheProbe) {
    const int threads = std::min(vx::tensor::engine_threads(), 4);
    const size_t bytes = size_t(1) << 30;  // beyond the caches
    // The probe before and after the copy, so that both see the same load.
    // Other work on the machine can still slow the probe of one attempt; a
    // probe that reads too slowly loses all three.
    double copy = 0, bound = 0;
    for (int attempt = 0; attempt < 3 && copy >= bound; ++attempt) {
        const double before = vx::bench::read_bandwidth(threads, bytes);
        copy = copy_read_rate(threads, bytes);
        bound = std::max(before, vx::bench::read_bandwidth(threads, bytes));
    }
    EXPECT_LE(copy / bound, 1.0) << "copy reads " << copy / 1e9 << " GB/s, the probe " << bound / 1e9
                                 << " GB/s, at " << threads << " threads";
}

}  // namespace
