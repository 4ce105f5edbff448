// The run journal and result.json on real run folders: the exact line and
// result forms, appending and forwarding, a journal that cannot be opened,
// concurrent writers, and reading back past a truncated last line.
#include "vx/exec/event_log.h"
#include "vx/testing/test_home.h"

#include "recording_sink.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vx::exec::RunEventLog;
using vx::records::RunEvent;

// Time and run id are fixed so that whole lines can be compared. An event without a node is a
// run-level one and has an empty type too.
RunEvent event(std::string kind, std::string node = "") {
    RunEvent e;
    e.t_ms = 5;
    e.execution_id = "run1";
    e.node_id = node;
    e.node_type = node.empty() ? "" : "t:x";
    e.kind = std::move(kind);
    e.message = "完成";
    return e;
}

// Pins which optional fields appear: an absent one is left out, while an empty outputs map is
// written as {}. NaN has no JSON form and becomes null. 0.5 is exact in binary, so its text has no
// rounding digits.
TEST(EventLog, JournalLineForms) {
    struct Case {
        std::optional<float> progress;
        std::optional<vx::OrderedMap<vx::Json>> outputs;
        const char* line;
    } cases[] = {
        {std::nullopt, std::nullopt,
         R"({"tMs":5,"executionId":"run1","nodeId":"","nodeType":"","kind":"run_finished","message":"完成"})"},
        {0.5f, std::nullopt,
         R"({"tMs":5,"executionId":"run1","nodeId":"","nodeType":"","kind":"run_finished","message":"完成","progress":0.5})"},
        {std::nanf(""), std::nullopt,
         R"({"tMs":5,"executionId":"run1","nodeId":"","nodeType":"","kind":"run_finished","message":"完成","progress":null})"},
        {std::nullopt, vx::OrderedMap<vx::Json>{},
         R"({"tMs":5,"executionId":"run1","nodeId":"","nodeType":"","kind":"run_finished","message":"完成","outputs":{}})"},
    };
    for (const auto& c : cases) {
        auto e = event("run_finished");
        e.progress = c.progress;
        e.outputs = c.outputs;
        EXPECT_EQ(vx::exec::event_log_line(e), c.line);
    }
}

// The inner block destroys the first log, so the second open meets an existing journal and must
// add to it.
TEST(EventLog, AppendsEachLineThenForwardsAndReopensWithoutTruncating) {
    vx::testing::TestHome home;
    auto sink = std::make_shared<RecordingSink>();
    const fs::path dir = home.root() / "run1";
    fs::create_directories(dir);
    {
        auto log = RunEventLog::open(sink, dir);
        ASSERT_TRUE(log->has_file());
        vx::exec::event_log_write(*log, event("node_started", "a"));
        // The line is in the file as soon as the call returns.
        EXPECT_EQ(vx::testing::read_file(dir / "events.jsonl"),
                  vx::exec::event_log_line(event("node_started", "a")) + "\n");
    }
    auto log = RunEventLog::open(sink, dir);
    vx::exec::event_log_write(*log, event("node_succeeded", "a"));
    // Two events read back show that reopening kept the first line; a truncating open would leave
    // one.
    auto back = vx::exec::read_event_log(dir / "events.jsonl");
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].kind, "node_started");
    EXPECT_EQ(back[1].kind, "node_succeeded");
    // One sink serves both logs, so it has seen the event of each.
    EXPECT_EQ(sink->events.size(), 2u);
}

TEST(EventLog, UnopenableJournalStillForwardsEveryEvent) {
    vx::testing::TestHome home;
    auto sink = std::make_shared<RecordingSink>();
    // The parent folders do not exist either, so the journal cannot be created.
    auto log = RunEventLog::open(sink, home.root() / "no" / "such" / "folder");
    EXPECT_FALSE(log->has_file());
    vx::exec::event_log_write(*log, event("node_started", "a"));
    vx::exec::event_log_write(*log, event("run_finished"));
    EXPECT_EQ(sink->events.size(), 2u);
    // Opening a log must not create the run folder as a side effect.
    EXPECT_FALSE(fs::exists(home.root() / "no"));
}

// Uses no sink, so the file alone shows whether the writes of different threads stay apart.
TEST(EventLog, ConcurrentWritersNeverMixLines) {
    vx::testing::TestHome home;
    const fs::path dir = home.root() / "run1";
    fs::create_directories(dir);
    auto log = RunEventLog::open(nullptr, dir);
    constexpr int kThreads = 8, kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                auto e = event("node_log", "n" + std::to_string(t));
                // Each thread fills its messages with one letter of its own, so a line mixed from
                // two threads would show a foreign letter or a wrong length.
                e.message = std::string(300, static_cast<char>('a' + t));
                vx::exec::event_log_write(*log, e);
            }
        });
    for (auto& th : threads) th.join();
    auto text = vx::testing::read_file(dir / "events.jsonl");
    // 8 threads with 200 events each make 1600 line ends.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kThreads * kEach);
    auto back = vx::exec::read_event_log(dir / "events.jsonl");
    ASSERT_EQ(back.size(), static_cast<size_t>(kThreads * kEach));
    // The expected letter follows from the node id: for "n2", '2' - '0' + 'a' is 'c'. This reads a
    // single digit, so kThreads must stay at 10 or below.
    for (const auto& e : back) EXPECT_EQ(e.message, std::string(300, e.node_id[1] - '0' + 'a'));
}

TEST(EventLog, ReaderSkipsTruncatedLastLine) {
    vx::testing::TestHome home;
    const fs::path file = home.root() / "events.jsonl";
    std::string whole = vx::exec::event_log_line(event("node_started", "a")) + "\n" +
                        vx::exec::event_log_line(event("node_succeeded", "a")) + "\n";
    std::string cut = vx::exec::event_log_line(event("run_finished"));
    // Half of the last line has no closing brace and no line end, like a journal whose writer died
    // during a write.
    vx::testing::write_file(file, whole + cut.substr(0, cut.size() / 2));
    auto back = vx::exec::read_event_log(file);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].kind, "node_succeeded");
    // A journal that does not exist reads as empty rather than as an error.
    EXPECT_TRUE(vx::exec::read_event_log(home.root() / "missing.jsonl").empty());
}

TEST(FinishRun, WritesPrettyResultAndClosingEvent) {
    vx::testing::TestHome home;
    const fs::path dir = home.root() / "run1";
    fs::create_directories(dir);
    auto sink = std::make_shared<RecordingSink>();
    auto log = RunEventLog::open(sink, dir);

    vx::records::NodeResult ok;
    ok.node_id = "a";
    ok.node_type = "t:x";
    ok.outputs.insert_or_assign("out", "hi");
    ok.attempts = 1;
    // The start lies an hour ahead, which would give a huge unsigned time if the difference were
    // not held at zero.
    auto outcome = vx::exec::finish_run("run1", vx::records::RunStatus::succeeded, {ok}, std::nullopt,
                                        std::chrono::steady_clock::now() + std::chrono::hours(1), dir, *log);
    EXPECT_EQ(outcome.elapsed_ms, 0u);  // a start in the future counts as no time
    // The whole text is compared, so indentation, field order and the absence of an error field
    // are all pinned.
    EXPECT_EQ(vx::testing::read_file(dir / "result.json"), R"({
  "executionId": "run1",
  "status": "succeeded",
  "nodes": [
    {
      "nodeId": "a",
      "nodeType": "t:x",
      "status": "succeeded",
      "outputs": {
        "out": "hi"
      },
      "attempts": 1,
      "elapsedMs": 0,
      "cached": false
    }
  ],
  "elapsedMs": 0
})");
    ASSERT_EQ(sink->events.size(), 1u);
    EXPECT_EQ(sink->events[0].kind, "run_finished");
    EXPECT_EQ(sink->events[0].message, "工作流执行完成");
    // The closing event belongs to the run, not to its last node.
    EXPECT_TRUE(sink->events[0].node_id.empty());

    // A second finish in the same folder replaces result.json but appends to the journal, which is
    // why the last event is read below.
    vx::exec::finish_run("run1", vx::records::RunStatus::cancelled, {}, std::string("已取消"),
                         std::chrono::steady_clock::now(), dir, *log);
    auto text = vx::testing::read_file(dir / "result.json");
    // An empty node list stays on one line even in the indented form.
    EXPECT_NE(text.find("\"nodes\": [],"), std::string::npos) << text;
    EXPECT_NE(text.find("\"error\": \"已取消\""), std::string::npos);
    EXPECT_EQ(vx::exec::read_event_log(dir / "events.jsonl").back().message, "工作流已取消");
}

}  // namespace
