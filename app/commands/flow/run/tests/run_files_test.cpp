// status.json, the run's event sink and the artifacts copy of cached outputs,
// on real folders in a temporary data home.
#include "vx/flow/run/execution_id.h"
#include "vx/flow/run/run_files.h"
#include "vx/events/events.h"
#include "vx/clock.h"
#include "vx/paths.h"
#include "vx/testing/test_home.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace vx::app {
namespace {

namespace fs = std::filesystem;
using vx::testing::read_file;
using vx::testing::write_file;

// Counts "flow://event" emissions while it lives.
struct RunEvents {
    // Both the listener and size() take this mutex, so a count is consistent even if an event is
    // delivered on another thread.
    std::mutex mu;
    std::vector<Json> payloads;
    uint64_t id;
    RunEvents() {
        // The listener captures this, so the object must stay where it is until the destructor
        // unlistens; the mutex member already rules out copies.
        id = events().listen([this](const Event& e) {
            // Events of other names arrive here as well and are dropped before the lock is taken.
            if (e.name != kRunEventName) return;
            std::lock_guard lock(mu);
            payloads.push_back(e.payload);
        });
    }
    ~RunEvents() { events().unlisten(id); }
    size_t size() {
        std::lock_guard lock(mu);
        return payloads.size();
    }
};

TEST(RunStateFileTest, IsOneCompactObjectReplacedWhole) {
    vx::testing::TestHome home;
    const fs::path dir = home.root() / "runs" / "nested" / "run-1";  // parents are made
    // The second argument is the wall time, and started_ms comes from it: 1234 for the first
    // write, 1244 once the clock has advanced by 10 ms. Each status write therefore stamps its own
    // time rather than keeping the first one.
    ManualClock clock(Clock::time_point{}, std::chrono::system_clock::time_point(std::chrono::milliseconds(1234)));
    write_run_status(dir, run_state::pending, "标签", run_lane::manual, clock);
    EXPECT_EQ(read_file(dir / "status.json"),
              R"({"state":"pending","label":"标签","started_ms":1234,"error":null,"lane":"manual"})");

    clock.advance(std::chrono::milliseconds(10));
    write_run_status(dir, run_state::running, "标签", run_lane::agent, clock);
    EXPECT_EQ(read_file(dir / "status.json"),
              R"({"state":"running","label":"标签","started_ms":1244,"error":null,"lane":"agent"})");
    // The explicit null for the error in the file reads back as nullopt, so null and absent are
    // the same to a reader.
    EXPECT_EQ(read_run_state_file(dir), (RunStateFile{"running", "标签", 1244, std::nullopt, "agent"}));

    // The agent path's record carries its error; readers take any key order,
    // and a folder written before the lane was kept has none.
    save_run_state_file(dir, {"failed_to_start", "", 5, "坏了", std::nullopt});
    EXPECT_EQ(read_run_state_file(dir)->error, "坏了");
    write_file(dir / "status.json", R"({"error":null,"started_ms":7,"label":"x","state":"cancelled"})");
    EXPECT_EQ(read_run_state_file(dir), (RunStateFile{"cancelled", "x", 7, std::nullopt, std::nullopt}));

    // A folder that cannot be made (a file is in the way) is ignored.
    write_file(home.root() / "blocker", "x");
    // A regular file cannot have children, so creating this folder must fail. The caller gets no
    // exception, and no clock is passed because nothing will be stamped.
    write_run_status(home.root() / "blocker" / "run", run_state::pending, "x", run_lane::manual);
    EXPECT_FALSE(fs::exists(home.root() / "blocker" / "run"));
}

TEST(RunEventSinkTest, QuietRunsEmitNothing) {
    RunEvents seen;
    // The kind is node_log, something that happens in mid-run. The same event goes through both
    // sinks below, so the quiet flag alone explains the different counts.
    records::RunEvent event{1, "e", "n1", "t", "node_log", "hi", 0.5f, std::nullopt};
    RunEventSink(AppHandle{}, true).emit(event);
    EXPECT_EQ(seen.size(), 0u);
    RunEventSink(AppHandle{}, false).emit(event);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen.payloads[0], vx::to_json_value(event));

    // Here the false result is the real evidence. RunEvents ignores other names, so the unchanged
    // count of 1 would hold even if an event had gone out under one of these names.
    EXPECT_FALSE(emit_run_event(AppHandle{}, "flow event", event));
    EXPECT_FALSE(emit_run_event(AppHandle{}, "", event));
    EXPECT_EQ(seen.size(), 1u);
}

TEST(RunEventSinkTest, AnAnnouncedQuietRunEmitsOnlyItsEnd) {
    RunEvents seen;
    // The third argument makes the difference to the quiet sink of the previous test: it lets the
    // closing event through while everything before it stays silent.
    RunEventSink sink(AppHandle{}, true, true);
    records::RunEvent event{1, "e", "n1", "t", "node_log", "hi", 0.5f, std::nullopt};
    sink.emit(event);
    EXPECT_EQ(seen.size(), 0u);
    // Only the kind changes on the same event object, so the sink must be deciding by kind and not
    // by message or node.
    event.kind = records::run_event_kind::run_finished;
    sink.emit(event);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen.payloads[0], vx::to_json_value(event));
}

TEST(CachedOutputsTest, LinksFilesOfEarlierRunsIntoArtifactsWithoutOverwriting) {
    vx::testing::TestHome home;
    // Lying directly below the data home matters for the "relative" output:
    // runs/earlier/artifacts/b.png is resolved against the data home and ends up at src / "b.png".
    const fs::path runs = home.data_home() / "runs";  // the run root
    const fs::path src = runs / "earlier" / "artifacts";
    const fs::path run = runs / "run";
    const fs::path elsewhere = home.root() / "elsewhere";
    write_file(src / "a.png", "AAAA");
    write_file(src / "b.png", "BBBB");
    write_file(src / "taken.png", "new");
    write_file(src / "fresh.wav", "not cached");
    // A directory and a symlink, both with image names. Neither turns up in the expected listing,
    // so a matching extension is not enough and a link is skipped even when its target would
    // qualify.
    fs::create_directories(src / "folder.png");
    fs::create_symlink(src / "a.png", src / "link.png");
    // The target name is already in use with other content: "old" here against "new" in the
    // source, which shows afterwards which of the two survived.
    write_file(run / "artifacts" / "taken.png", "old");
    // Files no node of a run wrote there: the cache, another folder, one a link leads to.
    write_file(runs / "_cache" / "entry.png", "ENTRY");
    write_file(runs / "earlier" / "graph.png", "GRAPH");
    write_file(elsewhere / "secret.png", "SECRET");
    write_file(elsewhere / "artifacts" / "linked.png", "LINKED");
    // With this link, runs/linked/artifacts/linked.png looks like a run's artifact by its
    // spelling, yet really lies in elsewhere. A check on the unresolved path would let it in.
    fs::create_directory_symlink(elsewhere, runs / "linked");
    write_file(home.data_home() / "notes.png", "NOTES");
    // This one is a proper artifact of another run, so only the filter passed to the copy can keep
    // it out.
    write_file(runs / "hidden" / "artifacts" / "theirs.png", "THEIRS");

    // The status and the cached flag are set together so that they agree; the outputs of the node
    // built with false must not be collected.
    auto node = [](bool cached, vx::OrderedMap<Json> outputs) {
        records::NodeResult r;
        r.node_id = "n";
        r.node_type = "t";
        r.status = cached ? records::NodeStatus::cached : records::NodeStatus::succeeded;
        r.cached = cached;
        r.outputs = std::move(outputs);
        return r;
    };
    // Of these outputs, only "image" and "relative" add a file in the first copy. "again"
    // qualifies but finds its name taken, "hidden" is held back by the filter, and the others are
    // skipped one by one without stopping the copy.
    vx::OrderedMap<Json> cached_out;
    cached_out.insert_or_assign("image", (src / "a.png").string());
    cached_out.insert_or_assign("relative", "runs/earlier/artifacts/b.png");  // below the data home
    cached_out.insert_or_assign("again", (src / "taken.png").string());
    cached_out.insert_or_assign("dir", (src / "folder.png").string());
    cached_out.insert_or_assign("link", (src / "link.png").string());
    cached_out.insert_or_assign("gone", (src / "missing.png").string());
    // Output values need not be paths; one that is not a string is passed over.
    cached_out.insert_or_assign("number", Json(3));
    // The cache entry is below the run root but in no artifacts folder, and graph.png on the next
    // line is in a run's folder but outside its artifacts. Being under runs is thus not
    // sufficient.
    cached_out.insert_or_assign("cache", (runs / "_cache" / "entry.png").string());
    cached_out.insert_or_assign("run folder", (runs / "earlier" / "graph.png").string());
    cached_out.insert_or_assign("outside", (elsewhere / "secret.png").string());
    cached_out.insert_or_assign("through a link", (runs / "linked" / "artifacts" / "linked.png").string());
    cached_out.insert_or_assign("data home", "notes.png");
    cached_out.insert_or_assign("hidden", (runs / "hidden" / "artifacts" / "theirs.png").string());
    vx::OrderedMap<Json> fresh_out;
    fresh_out.insert_or_assign("audio", (src / "fresh.wav").string());
    records::RunOutcome outcome;
    outcome.execution_id = "run";
    outcome.nodes = {node(true, cached_out), node(false, fresh_out)};

    // Lists the folder anew on each call. Directory iteration has no defined order, hence the sort
    // before comparing.
    auto names = [&] {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(run / "artifacts")) out.push_back(e.path().filename().string());
        std::ranges::sort(out);
        return out;
    };
    // canonical() resolves links and fails on a missing path, so this has to come after theirs.png
    // has been written.
    const fs::path theirs = fs::canonical(runs / "hidden");
    // A predicate returning true excludes the source file, which is why theirs.png is missing from
    // the first listing.
    copy_cached_outputs_to_artifacts(run, outcome, [&](const fs::path& p) { return vx::paths::lies_inside(p, theirs); });
    EXPECT_EQ(names(), (std::vector<std::string>{"a.png", "b.png", "taken.png"}));
    EXPECT_EQ(read_file(run / "artifacts" / "a.png"), "AAAA");
    EXPECT_EQ(read_file(run / "artifacts" / "taken.png"), "old");
    // Without a filter every run's files count.
    copy_cached_outputs_to_artifacts(run, outcome);
    EXPECT_EQ(names(), (std::vector<std::string>{"a.png", "b.png", "taken.png", "theirs.png"}));

    // Nothing to copy: artifacts/ is not made.
    copy_cached_outputs_to_artifacts(home.root() / "other", records::RunOutcome{});
    EXPECT_FALSE(fs::exists(home.root() / "other"));
}

TEST(ExecutionIdTest, OnlyPlainFolderNamesPass) {
    struct Case {
        std::string id;
        bool safe;
    };
    // Blanks at either end and non-ASCII letters pass. Empty and dot names, both slashes, the
    // colon and control characters do not. The NUL case gives its length explicitly, since a plain
    // literal would end at the NUL and become the acceptable "a".
    const Case cases[] = {
        {"run-1", true},        {"任务 ", true},        {" lead", true},        {"a.b", true},
        {"", false},            {".", false},           {"..", false},          {"a/b", false},
        {"..\\x", false},       {"c:d", false},         {std::string("a\0b", 3), false},
        {"tab\there", false},   {"line\n", false},      {"del\x7f", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_safe_execution_id(c.id), c.safe) << c.id;
}

}  // namespace
}  // namespace vx::app
