// Tests of the concurrency primitives: the task pool (vx::spawn), the FIFO
// semaphore, the channel, the timer and the manual clock. Bounds on stop
// latency are generous (1 s, scaled) so a loaded machine does not fail them.
#include "vx/channel.h"
#include "vx/semaphore.h"
#include "vx/task.h"
#include "vx/testing/wait.h"
#include "vx/timer.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <latch>
#include <memory>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Runs `stopper` ~50 ms after start and returns how long `op` took.
template <class Op>
Clock::duration time_with_stop(std::stop_source& src, Op op) {
    std::jthread stopper([&] {
        std::this_thread::sleep_for(50ms);
        src.request_stop();
    });
    auto t0 = Clock::now();
    op();
    return Clock::now() - t0;
}

// How long a stop may take to end a wait.
const auto kStopBound = vx::testing::scaled(1s);

using vx::testing::wait_until;

}  // namespace

// ---- task pool ----

TEST(Task, ReturnsValueRunsUnderItsNameAndReportsExceptions) {
    auto t = vx::spawn("a-very-long-task-name", [] {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        return std::string(name);
    });
    auto name = t.get();
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(*name, "a-very-long-tas");  // cut to the 15 bytes Linux keeps
    EXPECT_EQ(t.get().error(), "task result already taken");

    auto bad = vx::spawn("thrower", []() -> int { throw std::runtime_error("boom"); });
    EXPECT_EQ(bad.get().error(), "boom");

    auto v = vx::spawn("void", [] {});
    EXPECT_TRUE(v.get().has_value());
}

TEST(Task, BlockedTasksNeverStarveOthers) {
    // Every task waits until all of them run: only a pool that grows while
    // its threads are busy finishes.
    constexpr int kTasks = 24;
    std::latch all_running(kTasks);
    std::vector<vx::Task<void>> tasks;
    for (int i = 0; i < kTasks; ++i)
        tasks.push_back(vx::spawn("blocker", [&] { all_running.arrive_and_wait(); }));
    for (auto& t : tasks) EXPECT_TRUE(t.wait_for(vx::testing::work_deadline()).has_value());
    EXPECT_GE(vx::task_pool_stats().threads, static_cast<std::size_t>(kTasks));
}

TEST(Task, StopTokenCancelsAndWaitForHonoursDeadlineAndStop) {
    auto t = vx::spawn("looper", [](std::stop_token st) {
        int n = 0;
        while (!st.stop_requested()) {
            std::this_thread::sleep_for(1ms);
            ++n;
        }
        return n;
    });
    EXPECT_EQ(t.wait_for(vx::deadline_after(30ms)).error(), vx::WaitError::TimedOut);
    std::stop_source waiter_stop;
    auto took = time_with_stop(waiter_stop, [&] {
        EXPECT_EQ(t.wait_for(vx::no_deadline, waiter_stop.get_token()).error(), vx::WaitError::Stopped);
    });
    EXPECT_LT(took, kStopBound);
    EXPECT_FALSE(t.ready());  // stopping the wait does not stop the task
    t.request_stop();
    EXPECT_TRUE(t.wait_for(vx::testing::work_deadline()).has_value());
    EXPECT_GT(t.get().value(), 0);
}

TEST(Task, IdleThreadsRetireAndThePoolIsReused) {
    vx::set_task_pool_idle_timeout(30ms);
    ASSERT_TRUE(vx::spawn("one", [] {}).get().has_value());
    EXPECT_TRUE(wait_until([] { return vx::task_pool_stats().threads == 0; }));
    vx::set_task_pool_idle_timeout(60s);
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(vx::spawn("seq", [] {}).get().has_value());
        ASSERT_TRUE(wait_until([] { auto s = vx::task_pool_stats(); return s.idle == s.threads; }));
    }
    EXPECT_EQ(vx::task_pool_stats().threads, 1u);  // the idle thread served them all
}

// Hand-offs that race idle threads retiring (a time-out of a millisecond, with
// pauses about as long between jobs) and a time-out changed under sleeping
// threads: every job runs once.
TEST(Task, HandOffsRacingRetirementLoseNoJob) {
    vx::set_task_pool_idle_timeout(1ms);
    constexpr int kSubmitters = 4, kJobs = 300;
    std::atomic<int> ran{0};
    {
        std::vector<std::jthread> submitters;
        for (int t = 0; t < kSubmitters; ++t)
            submitters.emplace_back([&, t] {
                for (int i = 0; i < kJobs; ++i) {
                    vx::post("race", [&] { ran.fetch_add(1); });
                    if ((i + t) % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(500 + 150 * t));
                    if (t == 0 && i % 50 == 0) vx::set_task_pool_idle_timeout(std::chrono::milliseconds(1 + i % 3));
                }
            });
    }
    EXPECT_TRUE(wait_until([&] { return ran.load() == kSubmitters * kJobs; })) << ran.load();
    EXPECT_TRUE(wait_until([] { return vx::task_pool_stats().threads == 0; }));
    vx::set_task_pool_idle_timeout(60s);
}

// ---- semaphore ----

namespace {

// Starts `n` threads that acquire `sem` one after another (each is queued
// before the next starts) and records the order in which they got in.
struct Queue {
    explicit Queue(vx::Semaphore& s) : sem(s) {}
    vx::Semaphore& sem;
    std::mutex mu;
    std::vector<int> order;
    std::vector<std::jthread> threads;

    void add(int id, vx::Deadline deadline = vx::no_deadline, std::stop_token st = {}) {
        std::size_t before = sem.waiting();
        threads.emplace_back([this, id, deadline, st] {
            auto p = sem.acquire(deadline, st);
            std::lock_guard lock(mu);
            order.push_back(p ? id : -id);
        });
        ASSERT_TRUE(wait_until([&] { return sem.waiting() == before + 1; }));
    }
    void join() {
        for (auto& t : threads) t.join();
    }
};

}  // namespace

TEST(Semaphore, ServesWaitersInArrivalOrderWithoutBarging) {
    vx::Semaphore sem(1);
    auto held = sem.acquire();
    ASSERT_TRUE(held);
    Queue q{sem};
    for (int i = 1; i <= 6; ++i) q.add(i);
    EXPECT_FALSE(sem.try_acquire());  // a free permit later would go to the queue, not here
    held->release();
    q.join();
    EXPECT_EQ(q.order, (std::vector<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(sem.available(), 1u);
    EXPECT_EQ(sem.waiting(), 0u);
}

TEST(Semaphore, TimedOutAndStoppedWaitersLeaveTheQueueInOrder) {
    vx::Semaphore sem(1);
    auto held = sem.acquire();
    std::stop_source stop3;
    Queue q{sem};
    q.add(1);
    // Long enough for 3 and 4 to queue behind it even on a loaded machine.
    q.add(2, vx::deadline_after(vx::testing::scaled(1500ms)));
    q.add(3, vx::no_deadline, stop3.get_token());
    q.add(4);
    ASSERT_TRUE(wait_until([&] { return sem.waiting() == 3; }));  // 2 timed out
    ASSERT_TRUE(wait_until([&] {  // and has written down its outcome
        std::lock_guard lock(q.mu);
        return q.order.size() == 1;
    }));
    auto t0 = Clock::now();
    stop3.request_stop();
    ASSERT_TRUE(wait_until([&] { return sem.waiting() == 2; }));
    EXPECT_LT(Clock::now() - t0, kStopBound);
    ASSERT_TRUE(wait_until([&] {  // 3 has written down its outcome too
        std::lock_guard lock(q.mu);
        return q.order.size() == 2;
    }));
    held->release();
    q.join();
    EXPECT_EQ(q.order, (std::vector<int>{-2, -3, 1, 4}));
}

TEST(Semaphore, ErrorsTimeOutStopFullClosed) {
    vx::Semaphore sem(1, /*max_waiting=*/1);
    auto held = sem.acquire();
    auto t0 = Clock::now();
    EXPECT_EQ(sem.acquire(vx::deadline_after(40ms)).error(), vx::AcquireError::TimedOut);
    EXPECT_GE(Clock::now() - t0, 40ms);

    std::stop_source src;
    auto took = time_with_stop(src, [&] {
        EXPECT_EQ(sem.acquire(vx::no_deadline, src.get_token()).error(), vx::AcquireError::Stopped);
    });
    EXPECT_LT(took, kStopBound);

    Queue q{sem};
    q.add(1);
    EXPECT_EQ(sem.acquire(vx::testing::work_deadline()).error(), vx::AcquireError::Full);
    sem.close();
    q.join();
    EXPECT_EQ(q.order, std::vector<int>{-1});
    EXPECT_EQ(sem.acquire().error(), vx::AcquireError::Closed);
    held->release();  // a permit held across close still returns
    EXPECT_EQ(sem.available(), 1u);
}

TEST(Semaphore, PermitsMoveAndReleaseOnce) {
    vx::Semaphore sem(2);
    {
        auto a = sem.acquire();
        vx::Permit moved = std::move(*a);
        EXPECT_FALSE(a->held());
        EXPECT_EQ(sem.available(), 1u);
        vx::Permit other = *sem.try_acquire();
        other = std::move(moved);  // other's own permit goes back
        EXPECT_EQ(sem.available(), 1u);
    }
    EXPECT_EQ(sem.available(), 2u);
}

// ---- channel ----

TEST(Channel, CloseLetsReceiversDrainThenReportsClosed) {
    vx::Channel<int> ch;
    ASSERT_TRUE(ch.send(1));
    ASSERT_TRUE(ch.send(2));
    ch.close();
    EXPECT_EQ(ch.send(3).error(), vx::ChannelError::Closed);
    EXPECT_EQ(ch.recv().value(), 1);
    EXPECT_EQ(ch.try_recv().value(), 2);
    EXPECT_EQ(ch.recv().error(), vx::ChannelError::Closed);
    EXPECT_EQ(ch.try_recv().error(), vx::ChannelError::Closed);
}

TEST(Channel, CloseWakesBlockedReceiversAndSenders) {
    vx::Channel<int> empty;
    vx::Channel<int> full(1);
    ASSERT_TRUE(full.send(7));
    std::atomic<int> woke{0};
    std::atomic<pid_t> receiver{0}, sender{0};
    std::jthread r([&] {
        receiver = gettid();
        woke += empty.recv().error() == vx::ChannelError::Closed;
    });
    std::jthread s([&] {
        sender = gettid();
        woke += full.send(8).error() == vx::ChannelError::Closed;
    });
    // Both are asleep in their wait before the close.
    EXPECT_TRUE(wait_until([&] { return receiver && vx::testing::blocked_in_lock(receiver); }));
    EXPECT_TRUE(wait_until([&] { return sender && vx::testing::blocked_in_lock(sender); }));
    empty.close();
    full.close();
    r.join();
    s.join();
    EXPECT_EQ(woke, 2);
    EXPECT_EQ(full.recv().value(), 7);  // what was queued before close is kept
}

TEST(Channel, CapacityTimeOutAndStop) {
    vx::Channel<std::string> ch(1);
    ASSERT_TRUE(ch.try_send("a"));
    EXPECT_EQ(ch.try_send("b").error(), vx::ChannelError::Full);
    EXPECT_EQ(ch.send("b", vx::deadline_after(20ms)).error(), vx::ChannelError::TimedOut);
    std::stop_source src;
    auto took = time_with_stop(src, [&] {
        EXPECT_EQ(ch.send("b", vx::no_deadline, src.get_token()).error(), vx::ChannelError::Stopped);
    });
    EXPECT_LT(took, kStopBound);
    EXPECT_EQ(ch.recv().value(), "a");
    EXPECT_EQ(ch.try_recv().error(), vx::ChannelError::Empty);
    EXPECT_EQ(ch.recv(vx::deadline_after(20ms)).error(), vx::ChannelError::TimedOut);
    std::stop_source src2;
    took = time_with_stop(src2, [&] {
        EXPECT_EQ(ch.recv(vx::no_deadline, src2.get_token()).error(), vx::ChannelError::Stopped);
    });
    EXPECT_LT(took, kStopBound);
}

TEST(Channel, ManyProducersAndConsumersLoseNothing) {
    vx::Channel<int> ch(8);
    constexpr int kProducers = 4, kEach = 2000;
    std::atomic<long> sum{0};
    std::atomic<int> count{0};
    std::vector<std::jthread> consumers;
    for (int c = 0; c < 3; ++c)
        consumers.emplace_back([&] {
            while (auto v = ch.recv()) {
                sum += *v;
                ++count;
            }
        });
    {
        std::vector<std::jthread> producers;
        for (int p = 0; p < kProducers; ++p)
            producers.emplace_back([&, p] {
                for (int i = 0; i < kEach; ++i) ASSERT_TRUE(ch.send(p * kEach + i));
            });
    }
    ch.close();
    consumers.clear();
    const long n = kProducers * kEach;
    EXPECT_EQ(count, n);
    EXPECT_EQ(sum, n * (n - 1) / 2);
}

// ---- clock and timer ----

TEST(Timer, IntervalFollowsTheManualClock) {
    vx::ManualClock clock;
    std::atomic<int> ticks{0};
    auto timer = vx::Timer::every("ticker", 10s, [&] { ++ticks; }, clock);
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(clock.wait_for_sleepers(1, vx::testing::work_limit()));
        clock.advance(9s);
        EXPECT_EQ(clock.sleepers(), 1u);  // the timer stays in its sleep: not yet due
        EXPECT_EQ(ticks, i - 1);
        clock.advance(1s);
        ASSERT_TRUE(wait_until([&] { return ticks == i; }));
        ASSERT_TRUE(wait_until([&] { return clock.sleepers() == 1; }));
    }
    timer.cancel();  // joins the timer's thread
    EXPECT_FALSE(timer.active());
    EXPECT_EQ(clock.sleepers(), 0u);
    clock.advance(1h);
    EXPECT_EQ(ticks, 3);
}

TEST(Timer, OnceFiresOnceAndCancelBeforeItNeverFires) {
    std::atomic<int> fired{0};
    {
        auto t = vx::Timer::once("soon", 10ms, [&] { ++fired; });
        ASSERT_TRUE(wait_until([&] { return fired == 1; }));
    }
    std::atomic<bool> late{false};
    auto t0 = Clock::now();
    {
        auto t = vx::Timer::once("late", 1h, [&] { late = true; });
        auto tick = vx::Timer::every("slow", 1h, [&] { late = true; });
    }  // the destructors cancel and join
    EXPECT_LT(Clock::now() - t0, kStopBound);
    EXPECT_FALSE(late);
    EXPECT_EQ(fired, 1);
}

TEST(Timer, CallbackMayCancelItsOwnTimer) {
    vx::ManualClock clock;
    std::atomic<int> ticks{0};
    // The timer's thread owns the callback and lets it go only when it ends.
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> callback_alive = held;
    vx::Timer timer;
    timer = vx::Timer::every("self", 1s, [&, held = std::move(held)](std::stop_token) {
        ++ticks;
        timer.cancel();
    }, clock);
    ASSERT_TRUE(clock.wait_for_sleepers(1, vx::testing::work_limit()));
    clock.advance(1s);
    ASSERT_TRUE(wait_until([&] { return ticks == 1; }));
    clock.advance(5s);
    // Once the thread has ended no later tick can come.
    ASSERT_TRUE(wait_until([&] { return callback_alive.expired(); }));
    EXPECT_EQ(ticks, 1);
    EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, SleepersWakeOnAdvanceOrStop) {
    vx::ManualClock clock;
    auto start = clock.now();
    auto sys = clock.system_now();
    std::stop_source src;
    bool stopped_result = true;
    auto took = time_with_stop(src, [&] { stopped_result = clock.sleep_for(1h, src.get_token()); });
    EXPECT_FALSE(stopped_result);
    EXPECT_LT(took, kStopBound);
    clock.advance(5min);
    EXPECT_EQ(clock.now() - start, 5min);
    EXPECT_EQ(clock.system_now() - sys, 5min);
    EXPECT_TRUE(clock.sleep_until(start + 1min, {}));  // already due
}
