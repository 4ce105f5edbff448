// Queue and estimate records: the queue snapshot's text, the request store's
// reading (broken files are empty stores) and 24-hour expiry, the estimate
// rows' text and the sample, size-key, median and totals rules.
#include "vx/records/estimate_records.h"
#include "vx/records/queue_records.h"

#include "records_test_util.h"

#include <gtest/gtest.h>

#include <limits>

namespace vx::records {
namespace {

TEST(QueueRecords, SnapshotText) {
    // With nothing running, current is written as null, not left out, and the limits carry their
    // defaults.
    EXPECT_EQ(vx::to_json_text(QueueLimits{}),
              R"({"current":null,"pending":[],"manual_limit":32,"mcp_limit":16,"ttl_min":60})");

    QueueLimits busy;
    busy.current = QueueEntry{"e1", "运行", 30, std::string(queue_state::running)};
    busy.pending.push_back({"e2", "manual", 50, "pending"});
    // This entry was submitted at 40, before the one at 50 ahead of it, yet the expected text
    // keeps the order of insertion. Writing doesn't sort the queue.
    busy.pending.push_back({"e3", "agent", 40, "pending"});
    std::string want =
        R"({"current":{"execution_id":"e1","label":"运行","submitted_ms":30,"state":"running"},)"
        R"("pending":[{"execution_id":"e2","label":"manual","submitted_ms":50,"state":"pending"},)"
        R"({"execution_id":"e3","label":"agent","submitted_ms":40,"state":"pending"}],)"
        R"("manual_limit":32,"mcp_limit":16,"ttl_min":60})";
    EXPECT_EQ(vx::to_json_text(busy), want);
    EXPECT_EQ(vx::json::write(vx::to_json_value(busy)), want);
}

TEST(QueueRecords, RequestStoreReading) {
    // A store is read as a whole or not at all: in the row where r2 lacks its ms, the good r1 is
    // lost too. Unknown keys and the array form of an entry are accepted. Broken files and an
    // empty object both give 0, so the caller can't tell them apart.
    struct Case {
        std::string file;
        size_t entries;
    } cases[] = {
        {R"({"r1":{"executionId":"e1","ms":5},"r2":{"executionId":"e2","ms":6,"extra":[1]}})", 2},
        {R"({"r1":["e1",5]})", 1},
        {R"({})", 0},
        {R"([])", 0},
        {"garbage", 0},
        {"", 0},
        {R"({"r1":{"executionId":"e1","ms":5},"r2":{"executionId":"e2"}})", 0},
        {R"({"r1":["e1"]})", 0},
        {R"({"r1":{"executionId":"e1","ms":-5}})", 0},
    };
    // The span takes its length from the string, so the empty file is passed as zero bytes.
    for (const auto& c : cases)
        EXPECT_EQ(read_request_store(std::span<const char>(c.file.data(), c.file.size())).size(), c.entries)
            << c.file;

    // The store reader hides why a file was refused, so the messages are checked on a single
    // entry.
    EXPECT_TRUE(testing::text_failure_is(testing::text_outcome<RequestEntry>(R"({"ms":1})"),
                                         "missing field `executionId`"));
    EXPECT_TRUE(testing::text_failure_is(testing::text_outcome<RequestEntry>(R"(["e"])"),
                                         "invalid length 1, expected struct RequestEntry with 2 elements"));

    RequestStore store;
    // A present-day millisecond stamp doesn't fit in 32 bits, so the round trip also shows that
    // the full width is kept.
    store.insert_or_assign("req-1", {"e1", 1700000000000});
    std::string text = vx::to_json_text(store);
    EXPECT_EQ(text, R"({"req-1":{"executionId":"e1","ms":1700000000000}})");
    EXPECT_EQ(read_request_store(std::span<const char>(text.data(), text.size())), store);
}

TEST(QueueRecords, RequestExpiry) {
    // The limit is 86,400,000 ms, and an entry is dropped once its age reaches it: exactly a day
    // goes, one millisecond less stays. The present is set above that limit so that the
    // subtractions below don't wrap.
    const uint64_t now = 200'000'000;
    RequestStore store;
    store.insert_or_assign("exactly_a_day", {"a", now - 86'400'000});
    store.insert_or_assign("just_under", {"b", now - 86'399'999});
    store.insert_or_assign("future", {"c", now + 5000});
    store.insert_or_assign("fresh", {"d", now});
    store.insert_or_assign("ancient", {"e", 0});
    drop_expired_requests(store, now);
    std::vector<std::string> kept;
    for (const auto& [id, e] : store) kept.push_back(id);
    // The survivors are in insertion order. A map sorted by key would put "fresh" first.
    EXPECT_EQ(kept, (std::vector<std::string>{"just_under", "future", "fresh"}));
    // A stamp ahead of the clock counts as age 0. Plain unsigned subtraction would wrap to a huge
    // age, and the entry would be dropped as expired.
    EXPECT_EQ(request_age_ms({"c", now + 5000}, now), 0u);
}

// Builds a row whose sample count follows from its time, 1 when there is one and 0 when not, so
// the rows can't contradict themselves.
NodeEstimate estimate(std::string id, std::optional<uint64_t> ms, NodeDevice device,
                      std::optional<double> vram) {
    NodeEstimate e;
    e.node_id = id;
    e.node_type = "t";
    e.title = "t";
    e.ms = ms;
    e.samples = ms ? 1 : 0;
    e.device = device;
    e.vram_gb = vram;
    return e;
}

TEST(EstimateRecords, WrittenForms) {
    NodeEstimate unknown = estimate("n1", std::nullopt, NodeDevice::gpu, std::nullopt);
    unknown.node_type = unknown.title = "plugin:x";
    EXPECT_EQ(vx::to_json_text(unknown),
              R"({"nodeId":"n1","nodeType":"plugin:x","title":"plugin:x","ms":null,"samples":0,"exact":false,"device":"gpu","vramGb":null})");
    // JSON has no NaN, so a memory figure that isn't a number is written as null, just like an
    // absent one.
    NodeEstimate nan = estimate("n2", 10, NodeDevice::cpu, std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(vx::json::write(vx::to_json_value(nan)),
              R"({"nodeId":"n2","nodeType":"t","title":"t","ms":10,"samples":1,"exact":false,"device":"cpu","vramGb":null})");

    // A node without a time adds nothing to the total and is counted as unknown, but still counts
    // towards its device. With no memory figure at all, the peak stays 0.0 and isn't null.
    GraphEstimate none = summarize_estimate({unknown});
    EXPECT_EQ(vx::to_json_text(none),
              R"({"totalMs":0,"nodes":[)" + vx::to_json_text(unknown) +
                  R"(],"known":0,"unknown":1,"peakVramGb":0.0,"gpuCount":1,"cpuCount":0,"cloudCount":0})");
    EXPECT_EQ(vx::json::write(vx::to_json_value(none)), vx::to_json_text(none));
}

TEST(EstimateRecords, Totals) {
    // The total is 1000 + 250 + 5 = 1255, from the three rows with a time. Node e has no time, yet
    // its 9.25 still sets the peak over 6.5: time and memory are taken independently.
    GraphEstimate g = summarize_estimate({
        estimate("a", 1000, NodeDevice::gpu, 6.5),
        estimate("b", 250, NodeDevice::cpu, 20.0),  // a CPU need never raises the peak
        estimate("c", std::nullopt, NodeDevice::gpu, std::nullopt),
        estimate("d", 5, NodeDevice::cloud, std::nullopt),
        estimate("e", std::nullopt, NodeDevice::gpu, 9.25),
    });
    EXPECT_EQ(g.total_ms, 1255u);
    EXPECT_EQ(g.known, 3u);
    EXPECT_EQ(g.unknown, 2u);
    EXPECT_EQ(g.peak_vram_gb, 9.25);
    EXPECT_EQ(g.gpu_count, 3u);
    EXPECT_EQ(g.cpu_count, 1u);
    EXPECT_EQ(g.cloud_count, 1u);
    ASSERT_EQ(g.nodes.size(), 5u);
    EXPECT_EQ(g.nodes[4].node_id, "e");

    // An infinite need passes through the peak unchanged and turns into null only when written.
    GraphEstimate inf = summarize_estimate({estimate("a", 1, NodeDevice::gpu, std::numeric_limits<double>::infinity())});
    EXPECT_NE(vx::to_json_text(inf).find(R"("peakVramGb":null)"), std::string::npos);
}

TEST(EstimateRecords, SampleRules) {
    // Samples may come unsorted. For an even count the upper of the two middle values is taken,
    // not their mean: 1000 and 3000 give 3000, and 1, 2, 3, 4 give 3. No samples give no value,
    // which is different from 0.
    struct MedianCase {
        std::vector<uint64_t> samples;
        std::optional<uint64_t> want;
    } medians[] = {
        {{}, std::nullopt}, {{7}, 7}, {{3000, 1000}, 3000}, {{9000, 1000, 2000}, 2000}, {{4, 1, 3, 2}, 3},
    };
    for (const auto& c : medians) EXPECT_EQ(median_ms(c.samples), c.want);

    NodeResult ran{"n", "t", NodeStatus::succeeded, {}, std::nullopt, 1, 100, false};
    // Each copy departs from the good sample in a single field, so each refusal is tied to one
    // rule. Cached results are marked in two ways, by flag and by status, and either one is enough
    // to refuse them.
    NodeResult zero = ran, from_cache = ran, cached_status = ran, failed = ran;
    zero.elapsed_ms = 0;
    from_cache.cached = true;
    cached_status.status = NodeStatus::cached;
    failed.status = NodeStatus::failed;
    EXPECT_TRUE(is_duration_sample(ran));
    for (const auto* r : {&zero, &from_cache, &cached_status, &failed}) EXPECT_FALSE(is_duration_sample(*r));

    // The key takes its parameters in a fixed order, not that of the input: steps comes first in
    // the third row and last in its key. Prompt and seed are left out, so runs that differ only in
    // these share samples. Values keep their JSON form, so the string "97" keeps its quotes and
    // doesn't match the number 97.
    struct KeyCase {
        const char* params;
        const char* key;
    } keys[] = {
        {R"({})", "t@"},
        {R"({"prompt":"a cat","seed":42})", "t@"},
        {R"({"steps":20,"prompt":"x","width":512,"height":768})", "t@width=512,height=768,steps=20"},
        {R"({"segments":[1,2],"frames":"97","width":1.5})", R"(t@width=1.5,frames="97",segments=[1,2])"},
    };
    for (const auto& c : keys) {
        auto params = vx::from_json_text<vx::OrderedMap<vx::Json>>(c.params);
        ASSERT_TRUE(params);
        EXPECT_EQ(exact_sample_key("t", *params), c.key) << c.params;
    }
}

}  // namespace
}  // namespace vx::records
