// The run queue: lane limits and their texts, admission order across the two
// lanes, cancel marks, clearing, the run slot and the "flow://queue" payload.
#include "vx/flow/queue/queue_commands.h"
#include "vx/flow/queue/queue_messages.h"
#include "vx/flow/queue/run_queue.h"
#include "vx/events/events.h"
#include "vx/json.h"
#include "vx/record.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vx::app {
namespace {

// Exercises the queue through its free functions, its two commands and RunSlot. Each test builds
// its own RunQueue and fills it with records from entry(), which differ only in their id. The
// tests of announcements create a QueueEvents listener before they act and drain it with take();
// they expect a payload to be there as soon as the emitting call has returned.
records::QueueEntry entry(std::string id) {
    return {std::move(id), "label", 1000, std::string(records::queue_state::pending)};
}

std::vector<std::string> pending_ids(const RunQueue& q) {
    std::vector<std::string> ids;
    for (const auto& e : queue_snapshot(q).pending) ids.push_back(e.execution_id);
    return ids;
}

// Collects the payloads of "flow://queue" while it lives.
struct QueueEvents {
    std::mutex mu;
    std::vector<Json> payloads;
    uint64_t id;
    QueueEvents() {
        // The callback captures this, so the object has to stay in place and must unlisten before
        // it is destroyed.
        id = events().listen([this](const Event& e) {
            if (e.name != msg::kQueueEvent) return;
            std::lock_guard lock(mu);
            payloads.push_back(e.payload);
        });
    }
    ~QueueEvents() { events().unlisten(id); }
    std::vector<Json> take() {
        std::lock_guard lock(mu);
        // The exchange leaves an empty list, so each take() returns only the payloads that arrived
        // since the one before.
        return std::exchange(payloads, {});
    }
};

TEST(RunQueue, EmptySnapshotShowsLimitsAndTtl) {
    RunQueue q;
    // Comparing the written text pins the field names, their order and the null for a missing
    // current run, which a comparison of values could miss.
    EXPECT_EQ(vx::json::write(vx::to_json_value(*commands::flow_list_queue(q))),
              R"({"current":null,"pending":[],"manual_limit":32,"mcp_limit":16,"ttl_min":60})");
}

TEST(RunQueue, FullLanesRefuseWithTheirTexts) {
    RunQueue q;
    // Ids m0 to m31 fill the lane exactly, so m32 below is the first one over the limit.
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(queue_enqueue(q, entry("m" + std::to_string(i)), false));
    auto refused = queue_enqueue(q, entry("m32"), false);
    ASSERT_FALSE(refused);
    // The sentence about one running item appears although nothing is current here, as it is part
    // of the fixed text.
    EXPECT_EQ(refused.error(), "运行待跑队列已满（上限 32 条，另有 1 条正在跑）。等前面跑完再提交。");
    EXPECT_EQ(queue_check_capacity(q, false).error(), refused.error());
    EXPECT_EQ(queue_snapshot(q).pending.size(), 32u);  // the refused entry is gone, nothing else changed

    // The agent lane has its own limit.
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(queue_enqueue(q, entry("a" + std::to_string(i)), true));
    auto agent = queue_enqueue(q, entry("a16"), true);
    ASSERT_FALSE(agent);
    EXPECT_EQ(agent.error(), "MCP 待跑队列已满（上限 16 条，另有 1 条正在跑）。等前面跑完再提交。");
    // The full manual lane did not use up agent places: 32 and 16 entries make 48.
    EXPECT_EQ(queue_snapshot(q).pending.size(), 48u);
}

TEST(RunQueue, RacingSubmittersNeverOverfillALane) {
    RunQueue q;
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // Eight threads with ten entries each make 80 attempts for 32 places, so 48 must be
            // refused whatever the interleaving. The thread number in the id keeps the ids
            // distinct.
            for (int i = 0; i < 10; ++i)
                if (queue_enqueue(q, entry(std::to_string(t) + "-" + std::to_string(i)), false)) ++accepted;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(accepted.load(), 32);
    EXPECT_EQ(queue_snapshot(q).pending.size(), 32u);
}

TEST(RunQueue, AdmissionServesTheManualLaneFirstAndOneRunAtATime) {
    RunQueue q;
    // The agent run is queued before the manual ones, so the checks below show that the lane
    // outranks the time of arrival.
    ASSERT_TRUE(queue_enqueue(q, entry("B"), true));
    ASSERT_TRUE(queue_enqueue(q, entry("A"), false));
    ASSERT_TRUE(queue_enqueue(q, entry("A2"), false));

    EXPECT_FALSE(queue_try_start(q, "B"));   // an agent run waits while a manual run waits
    EXPECT_FALSE(queue_try_start(q, "A2"));  // second in its lane
    EXPECT_FALSE(queue_try_start(q, "nobody"));
    ASSERT_TRUE(queue_try_start(q, "A"));
    auto snap = queue_snapshot(q);
    ASSERT_TRUE(snap.current);
    EXPECT_EQ(snap.current->execution_id, "A");
    EXPECT_EQ(snap.current->state, "running");
    EXPECT_EQ(snap.current->submitted_ms, 1000u);
    // A2 is listed ahead of B, though B was queued first, because the snapshot puts the manual
    // lane in front.
    EXPECT_EQ(pending_ids(q), (std::vector<std::string>{"A2", "B"}));

    for (const char* id : {"A", "A2", "B"}) EXPECT_FALSE(queue_try_start(q, id)) << id;  // one is current

    queue_finish(q, "A");
    // Nothing is current now, yet B is still refused, since A2 waits in the manual lane.
    EXPECT_FALSE(queue_try_start(q, "B"));
    ASSERT_TRUE(queue_try_start(q, "A2"));
    queue_finish(q, "A2");
    ASSERT_TRUE(queue_try_start(q, "B"));
    EXPECT_TRUE(pending_ids(q).empty());
}

TEST(RunQueue, CancelMarksOnlyWaitingRunsUntilTheirFinish) {
    RunQueue q;
    ASSERT_TRUE(queue_enqueue(q, entry("cur"), false));
    // The run is started before the others are queued, which leaves w1 and w2 as the only waiting
    // entries.
    ASSERT_TRUE(queue_try_start(q, "cur"));
    ASSERT_TRUE(queue_enqueue(q, entry("w1"), false));
    ASSERT_TRUE(queue_enqueue(q, entry("w2"), true));

    EXPECT_FALSE(queue_cancel(q, "cur"));  // a current run is not the queue's to cancel
    EXPECT_FALSE(queue_is_cancelled(q, "cur"));
    EXPECT_FALSE(queue_cancel(q, "unknown"));

    EXPECT_TRUE(queue_cancel(q, "w2"));
    EXPECT_TRUE(queue_is_cancelled(q, "w2"));
    EXPECT_EQ(pending_ids(q), (std::vector<std::string>{"w1"}));

    queue_finish(q, "w2");  // not current: current stays, the mark goes
    EXPECT_FALSE(queue_is_cancelled(q, "w2"));
    EXPECT_EQ(queue_snapshot(q).current->execution_id, "cur");

    // The cancel already took w2 out of its lane, so there is nothing left to remove.
    EXPECT_FALSE(queue_remove_pending(q, "w2"));
    EXPECT_TRUE(queue_remove_pending(q, "w1"));
    EXPECT_FALSE(queue_is_cancelled(q, "w1"));  // removal alone does not mark
}

TEST(RunQueue, ClearTakesEveryWaitingRunAndAlwaysAnnounces) {
    QueueEvents seen;
    RunQueue q;
    AppHandle app;
    // Clearing an empty queue returns zero but still has to send one event.
    EXPECT_EQ(*commands::flow_clear_queue(app, q), 0u);
    auto first = seen.take();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0], vx::to_json_value(queue_snapshot(q)));

    ASSERT_TRUE(queue_enqueue(q, entry("cur"), false));
    ASSERT_TRUE(queue_try_start(q, "cur"));
    for (const char* id : {"m1", "m2"}) ASSERT_TRUE(queue_enqueue(q, entry(id), false));
    ASSERT_TRUE(queue_enqueue(q, entry("a1"), true));

    // The count covers m1, m2 and a1; the current run is neither counted nor removed.
    EXPECT_EQ(*commands::flow_clear_queue(app, q), 3u);
    for (const char* id : {"m1", "m2", "a1"}) EXPECT_TRUE(queue_is_cancelled(q, id)) << id;
    auto snap = queue_snapshot(q);
    EXPECT_TRUE(snap.pending.empty());
    ASSERT_TRUE(snap.current);
    EXPECT_EQ(snap.current->execution_id, "cur");
    auto after = seen.take();
    // Three removed runs give a single announcement, sent after the whole change.
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0], vx::to_json_value(snap));
}

TEST(RunQueue, DroppingTheSlotFreesTheQueueAndAnnouncesIt) {
    QueueEvents seen;
    RunQueue q;
    ASSERT_TRUE(queue_enqueue(q, entry("r"), false));
    ASSERT_TRUE(queue_enqueue(q, entry("next"), false));
    ASSERT_TRUE(queue_try_start(q, "r"));
    {
        RunSlot slot(AppHandle{}, "r", q);
        // While the slot lives, r is still current, so even the front of the lane is refused.
        EXPECT_FALSE(queue_try_start(q, "next"));
    }
    auto payloads = seen.take();
    ASSERT_EQ(payloads.size(), 1u);
    // A null here proves that the slot finished the run before it took the snapshot; in the
    // opposite order the payload would still name r.
    EXPECT_TRUE(payloads[0]["current"].is_null());
    EXPECT_EQ(payloads[0]["pending"][0]["execution_id"], "next");
    EXPECT_TRUE(queue_try_start(q, "next"));
}

}  // namespace
}  // namespace vx::app
