// The usable CPUs: the cgroup quota lines a host writes, and the affinity
// mask of the calling thread narrowed to one CPU.
#include <gtest/gtest.h>

#include <sched.h>

#include "vx/cpus.h"

// Checks how a quota line becomes a CPU count and that the count follows the thread's affinity
// mask. Quota is divided by period and rounded up: 150000 over 100000 is 1.5 and gives 2.
TEST(UsableCpus, QuotaLinesRoundUpAndNoQuotaGivesNothing) {
    struct Case {
        const char* line;
        std::optional<unsigned> cpus;
    } cases[] = {
        {"max 100000", std::nullopt}, {"200000 100000", 2u}, {"150000 100000\n", 2u}, {"50000 100000", 1u},
        {"1 100000", 1u},             {"-1 100000", std::nullopt}, {"", std::nullopt}, {"100000", std::nullopt},
        {"0 100000", std::nullopt},   {"100000 0", std::nullopt},  {"2x 100000", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(vx::quota_cpus(c.line), c.cpus) << '"' << c.line << '"';
}

TEST(UsableCpus, FollowTheAffinityMask) {
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_LE(vx::usable_cpus(), unsigned(CPU_COUNT(&all)));
    // Starts from a CPU the thread may already use, since CPU 0 need not be in the mask.
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    const unsigned narrowed = vx::usable_cpus();
    // The full mask is restored before the result is checked, so a mismatch does not leave the
    // thread pinned for later tests.
    ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(narrowed, 1u);
}
