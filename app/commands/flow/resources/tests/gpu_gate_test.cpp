// The GPU gate: one holder, FIFO waiters, the waiting log line, the time-out
// and closed texts, and a stop that frees a waiter at once.
#include "vx/flow/resources/gpu_gate.h"

#include "vx/flow/resources/resources_messages.h"
#include "fake_gpu.h"
#include "vx/task.h"
#include "vx/testing/log_capture.h"
#include "vx/testing/wait.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vx::app {
namespace {
using namespace std::chrono_literals;

// Each test gets a gate of its own, so holders and waiters do not carry over between tests. The
// gate is held by shared pointer because that is what acquire_gpu_gate is given. The capture takes
// warnings and above, which is the level that lets the waiting line be counted.
struct GateTest : ::testing::Test {
    std::size_t waiting_lines() const { return capture.count("[flow] GPU 被"); }
    std::shared_ptr<GpuGate> gate = std::make_shared<GpuGate>();
    vx::testing::LogCapture capture{vx::log::Filter::parse("warn")};
};

// Accepts n or more while polling and then insists on exactly n, so a surplus waiter fails as well
// as a missing one. The assertion returns from this helper only, not from the test that called it.
void wait_for_waiters(const GpuGate& gate, std::size_t n) {
    vx::testing::wait_until([&] { return gate.waiting() >= n; });
    ASSERT_EQ(gate.waiting(), n);
}

TEST_F(GateTest, FreeGateIsTakenAtOnceWithoutALogLine) {
    auto guard = acquire_gpu_gate(gate, "flux");
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(gate->holder(), "flux");
    EXPECT_EQ(waiting_lines(), 0u);
    guard->release();
    EXPECT_EQ(gate->holder(), std::nullopt);
}

TEST_F(GateTest, WaiterLogsTheHolderOnceAndGetsTheGateOnRelease) {
    auto ltx2 = acquire_gpu_gate(gate, "ltx2");
    ASSERT_TRUE(ltx2.has_value());
    auto flux = spawn("flux-waiter", [&] { return acquire_gpu_gate(gate, "flux"); });
    wait_for_waiters(*gate, 1);
    // The log is read as soon as the waiter is counted, so the test relies on the line being
    // written no later than that.
    ASSERT_EQ(waiting_lines(), 1u);
    EXPECT_NE(capture.lines()[0].find(fmt::format(msg::kWaiting, "ltx2", "flux")),
              std::string::npos);
    EXPECT_FALSE(flux.ready());
    ltx2->release();
    auto got = flux.get();
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(gate->holder(), "flux");
}

TEST_F(GateTest, WaitersAreServedInArrivalOrder) {
    auto first = acquire_gpu_gate(gate, "holder");
    std::mutex mu;
    std::vector<std::string> order;
    std::vector<Task<void>> tasks;
    for (std::string label : {"A", "B", "C"}) {
        // The label is captured by value because the loop variable is gone before the task gets
        // the gate; the gate, mutex and order list outlive the tasks.
        tasks.push_back(spawn("waiter", [&, label] {
            auto g = acquire_gpu_gate(gate, label);
            ASSERT_TRUE(g.has_value());
            // The guard is declared before the lock, so the label is stored while the gate is
            // still held. The list therefore shows the order in which the gate was granted.
            std::lock_guard lock(mu);
            order.push_back(label);
        }));
        // Each waiter must be queued before the next is spawned, giving 1, 2, then 3 waiting;
        // otherwise thread start-up would decide the arrival order.
        wait_for_waiters(*gate, tasks.size());
    }
    first->release();
    for (auto& t : tasks) t.wait();
    EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "C"}));
}

TEST_F(GateTest, TimeOutNamesHolderSecondsAndLabelAndLeavesTheHolder) {
    auto held = acquire_gpu_gate(gate, "ltx2");
    auto late = acquire_gpu_gate(gate, "flux", {}, GpuGateParams{.wait_limit = 1s});
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error(), fmt::format(msg::kGpuTimedOut, "ltx2", 1, "flux"));
    EXPECT_EQ(gate->holder(), "ltx2");
    // The waiter that timed out has also left the queue, so a later release will not hand the gate
    // to it.
    EXPECT_EQ(gate->waiting(), 0u);
}

TEST_F(GateTest, StopFreesAWaiterWithin250ms) {
    auto held = acquire_gpu_gate(gate, "ltx2");
    std::stop_source stop;
    auto waiter = spawn("waiter", [&] { return acquire_gpu_gate(gate, "flux", stop.get_token()); });
    wait_for_waiters(*gate, 1);
    // The clock starts before the stop is requested, so the 250 ms cover waking the waiter and the
    // end of its task.
    auto asked = std::chrono::steady_clock::now();
    stop.request_stop();
    auto got = waiter.get();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 250ms);
    ASSERT_FALSE(got->has_value());
    EXPECT_EQ(got->error(), fmt::format(msg::kGpuStopped, "flux"));
    EXPECT_EQ(gate->holder(), "ltx2");
}

TEST_F(GateTest, ClosedGateFailsItsWaiters) {
    auto held = acquire_gpu_gate(gate, "ltx2");
    auto waiter = spawn("waiter", [&] { return acquire_gpu_gate(gate, "flux"); });
    wait_for_waiters(*gate, 1);
    // The holder still has its guard here, so the waiter can only be ended by the close and not by
    // a release.
    gate->close();
    auto got = waiter.get();
    ASSERT_FALSE(got->has_value());
    EXPECT_EQ(got->error(), msg::kGpuClosed);
}

TEST_F(GateTest, MovedGuardReleasesOnce) {
    auto g = acquire_gpu_gate(gate, "flux");
    GpuGuard moved = std::move(*g);
    // The moved-from guard no longer owns the gate. If its release still worked, it would free the
    // gate under the new owner.
    g->release();
    EXPECT_EQ(gate->holder(), "flux");
    // Assigning an empty guard over a live one gives the gate back, just as release does.
    moved = GpuGuard{};
    EXPECT_EQ(gate->holder(), std::nullopt);
    EXPECT_TRUE(acquire_gpu_gate(gate, "ltx2", {}, GpuGateParams{.wait_limit = 10ms}).has_value());
}

}  // namespace
}  // namespace vx::app
