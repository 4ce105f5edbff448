// The CPU gate: two running, sixteen admitted, FIFO waits, the refusal and
// time-out texts, and the count kept right by admissions, slots and drops.
#include "vx/flow/resources/cpu_slot.h"

#include "vx/flow/resources/resources_messages.h"
#include "vx/task.h"
#include "vx/testing/wait.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <vector>

namespace vx::app::cpu {
namespace {
using namespace std::chrono_literals;

// The counts and labels come from free functions with no gate object passed in, so the tests in
// this process share them. A test that kept a slot past its end would throw off the exact counts
// in the next one. Here one label goes in, shows up as running, and leaves both readings empty
// again on release.
TEST(CpuGate, FirstJobRunsAtOnce) {
    auto slot = acquire_cpu_slot("音频转写");
    ASSERT_TRUE(slot.has_value());
    EXPECT_EQ(cpu_slot_running_labels(), "音频转写");
    EXPECT_EQ(cpu_slot_admitted(), 1u);
    slot->release();
    EXPECT_EQ(cpu_slot_running_labels(), "");
    EXPECT_EQ(cpu_slot_admitted(), 0u);
}

TEST(CpuGate, ThirdJobWaitsForEitherRunningJob) {
    auto a = acquire_cpu_slot("分离音频");
    auto b = acquire_cpu_slot("音轨提取");
    // With two slots taken this call blocks, so it runs in a task while the test thread goes on to
    // release one.
    auto third = spawn("third", [] { return acquire_cpu_slot("成片导出"); });
    // Without this wait, the check that the task is not ready could pass merely because it had not
    // started yet.
    ASSERT_TRUE(vx::testing::wait_until([] { return cpu_slot_waiting() == 1; }));
    EXPECT_FALSE(third.ready());
    EXPECT_EQ(cpu_slot_admitted(), 3u);
    EXPECT_EQ(cpu_slot_running_labels(), "分离音频、音轨提取");
    a->release();
    auto got = third.get();
    // The outer result belongs to the task and the inner one to the gate, so both levels are
    // looked through here.
    ASSERT_TRUE(got->has_value());
    // Running labels are listed in the order the jobs began: the newcomer is added at the end and
    // does not take the place of the job that left.
    EXPECT_EQ(cpu_slot_running_labels(), "音轨提取、成片导出");
    EXPECT_EQ(cpu_slot_admitted(), 2u);
}

TEST(CpuGate, SeventeenthJobIsRefusedAtOnceNamingTheRunningJobs) {
    std::vector<CpuAdmission> admitted;
    for (int i = 0; i < 16; ++i) admitted.push_back(*admit_cpu_job("排队"));
    auto refused = admit_cpu_job("预览转码");
    ASSERT_FALSE(refused.has_value());
    // An admission alone does not run, so sixteen are admitted with none running and the last
    // argument, the running labels, is empty.
    EXPECT_EQ(refused.error(), fmt::format(msg::kTooMany, "预览转码", 2, 16, ""));

    // Two of them run under the same label; the note lists both.
    auto r1 = wait_cpu_slot(std::move(admitted[0]));
    auto r2 = wait_cpu_slot(std::move(admitted[1]));
    // Turning two admissions into slots passes their places on, so the count stays at sixteen and
    // the next job is still refused.
    refused = admit_cpu_job("预览转码");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "预览转码的任务过多（同时最多 2 个在跑、16 个在跑或排队）。当前在跑：排队、排队。"
                               "预览转码请等前面的完成再提交。");
    EXPECT_EQ(cpu_slot_admitted(), 16u);
    r1->release();
    EXPECT_EQ(cpu_slot_running_labels(), "排队");
    // One release brought the count to fifteen, which leaves room for this admission.
    EXPECT_TRUE(admit_cpu_job("预览转码").has_value());
}

TEST(CpuGate, TimedOutJobLeavesTheCount) {
    auto a = acquire_cpu_slot("A");
    auto b = acquire_cpu_slot("B");
    auto late = acquire_cpu_slot("C", {}, 1s);
    ASSERT_FALSE(late.has_value());
    // The text takes the limit in whole seconds, here 1, and the labels of both running jobs.
    EXPECT_EQ(late.error(), fmt::format(msg::kCpuTimedOut, "C", 1, "A、B"));
    EXPECT_EQ(cpu_slot_admitted(), 2u);
}

TEST(CpuGate, StopEndsTheWaitAndLeavesTheCount) {
    auto a = acquire_cpu_slot("A");
    auto b = acquire_cpu_slot("B");
    std::stop_source stop;
    auto waiter = spawn("waiter", [&] { return acquire_cpu_slot("C", stop.get_token()); });
    // The job must be queued before the stop is requested, so that the stop ends a real wait.
    ASSERT_TRUE(vx::testing::wait_until([] { return cpu_slot_waiting() == 1; }));
    stop.request_stop();
    auto got = waiter.get();
    ASSERT_FALSE(got->has_value());
    EXPECT_EQ(cpu_slot_admitted(), 2u);
}

TEST(CpuGate, AdmissionsCountUntilDroppedOrPassedOn) {
    {
        auto armed = admit_cpu_job("X");
        EXPECT_EQ(cpu_slot_admitted(), 1u);
    }
    EXPECT_EQ(cpu_slot_admitted(), 0u);
    auto admission = admit_cpu_job("X");
    // The place moves from the admission into the slot, so the job is counted once and not twice.
    auto slot = wait_cpu_slot(std::move(*admission));
    *admission = CpuAdmission{};  // the moved-from, disarmed admission changes nothing
    EXPECT_EQ(cpu_slot_admitted(), 1u);
    *slot = CpuSlot{};
    EXPECT_EQ(cpu_slot_admitted(), 0u);
}

}  // namespace
}  // namespace vx::app::cpu
