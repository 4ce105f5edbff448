// flow_cancel against waiting and running runs (real child processes stand in
// for workers) and flow_get_run against run folders written by the test.
#include "vx/flow/workers/run_context.h"
#include "vx/flow/queue/queue_commands.h"
#include "vx/flow/queue/queue_messages.h"
#include "vx/flow/run/flow_state.h"
#include "vx/flow/run/run_inspect.h"
#include "vx/events/events.h"
#include "vx/shell/output_dirs.h"
#include "vx/paths.h"
#include "vx/process.h"
#include "vx/file_messages.h"
#include "vx/testing/planted.h"
#include "vx/testing/test_home.h"
#include "vx/testing/wait.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vx::app {
namespace {

namespace fs = std::filesystem;
using vx::testing::write_file;

// The home member is built before SetUp and destroyed after TearDown, so both resets of the path
// state happen while the temporary home exists. FlowCancel and FlowGetRun are aliases of this
// type, giving two suites the same setup.
struct Home : ::testing::Test {
    vx::testing::TestHome home;
    void SetUp() override { vx::paths::testing::reset(); }
    void TearDown() override { vx::paths::testing::reset(); }
};

// The first call registers the listener and later calls only return the counter. The count is
// never set back, so a test must take a reading before its action and compare against that.
std::atomic<int>& queue_events() {
    static std::atomic<int> n{0};
    static uint64_t id = events().listen([](const Event& e) {
        if (e.name == msg::kQueueEvent) ++n;
    });
    (void)id;
    return n;
}

records::QueueEntry entry(std::string id) { return {std::move(id), "l", 1, "pending"}; }

using FlowCancel = Home;

TEST_F(FlowCancel, AWaitingRunLeavesItsLaneAndIsAnnounced) {
    RunQueue q;
    FlowState state;
    ASSERT_TRUE(queue_enqueue(q, entry("w"), false));
    // Taken after the enqueue, so that only what flow_cancel announces is counted. This call also
    // makes sure that the listener is registered.
    const int before = queue_events().load();
    // Nothing is registered in state under this id, so the cancel has to find the run through the
    // queue alone.
    EXPECT_TRUE(commands::flow_cancel(AppHandle{}, state, q, "w"));
    EXPECT_EQ(queue_events().load(), before + 1);  // before the command returned
    // The cancel mark outlives the pending entry: the id is gone from the lane but can still be
    // recognised as cancelled.
    EXPECT_TRUE(queue_is_cancelled(q, "w"));
    EXPECT_TRUE(queue_snapshot(q).pending.empty());

    // Unknown ids: null, and nothing announced.
    EXPECT_TRUE(commands::flow_cancel(AppHandle{}, state, q, "nobody"));
    EXPECT_EQ(queue_events().load(), before + 1);
}

TEST_F(FlowCancel, ARunningRunHasItsFlagRaisedAndItsWorkersKilled) {
    RunQueue q;
    FlowState state;
    // The flag and the pid set are shared pointers held by both the test and the registered run,
    // which lets the test watch what the cancel does to them.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto pids = std::make_shared<flow::PidSet>();
    // The run is only in state and was never put in the queue, the reverse of the waiting case
    // above.
    state.register_run("r", {cancel, pids});

    std::vector<vx::Process> workers;
    // Two workers, so that stopping after the first one would be noticed. Each would sleep for 30
    // seconds if left alone.
    for (int i = 0; i < 2; ++i) {
        vx::ProcessOptions opts;
        opts.argv = {"/bin/sleep", "30"};
        auto p = vx::Process::start(std::move(opts));
        ASSERT_TRUE(p) << p.error();
        pids->insert(static_cast<std::uint32_t>(p->pid()));
        workers.push_back(std::move(*p));
    }
    EXPECT_TRUE(commands::flow_cancel(AppHandle{}, state, q, "r"));
    EXPECT_TRUE(cancel->load());
    // The cancel empties the set as it kills. A pid left behind could be signalled again later,
    // when the system may have given the number to another process.
    EXPECT_TRUE(pids->take().empty());
    for (auto& w : workers) {
        auto status = w.wait(vx::testing::work_deadline());
        ASSERT_TRUE(status);
        // The signal is checked, not just the end of the process, because a worker that had
        // finished by itself would also satisfy the wait.
        EXPECT_EQ(status->signal, SIGKILL);
    }

    // A second cancel kills only what started since; the flag stays raised.
    vx::ProcessOptions opts;
    opts.argv = {"/bin/sleep", "30"};
    auto late = vx::Process::start(std::move(opts));
    ASSERT_TRUE(late);
    pids->insert(static_cast<std::uint32_t>(late->pid()));
    EXPECT_TRUE(commands::flow_cancel(AppHandle{}, state, q, "r"));
    auto status = late->wait(vx::testing::work_deadline());
    ASSERT_TRUE(status);
    EXPECT_TRUE(cancel->load());
}

using FlowGetRun = Home;

TEST_F(FlowGetRun, NullUntilAResultExists) {
    // This folder has a status.json but no result.json, so a known run that has not finished gives
    // null just like an unknown one.
    fs::create_directories(flow_output_dir() / "waiting");
    write_file(flow_output_dir() / "waiting" / "status.json", R"({"state":"pending"})");
    write_file(flow_output_dir() / "a" / "result.json", R"({"executionId":"a","status":"succeeded","nodes":[],"elapsedMs":1})");
    // Ids that are empty, consist of dots or contain separators give null too, not an error. The
    // comparison with Json(nullptr) holds only when the call succeeded, so an error would fail it.
    for (const char* id : {"unknown", "waiting", "", ".", "..", "waiting/..", "../flow/a", "a\\b"})
        EXPECT_EQ(commands::flow_get_run(id), Json(nullptr)) << id;
}

TEST_F(FlowGetRun, ReadsTheOutcomeNormalFolderFirst) {
    // The id x exists in both folders with different statuses, so reading "failed" back proves
    // that the normal folder wins. The id t exists only in the temporary one and shows the
    // fallback.
    write_file(flow_output_dir() / "x" / "result.json",
               R"({"executionId":"x","status":"failed","nodes":[{"nodeId":"n","nodeType":"t","status":"failed",)"
               R"("outputs":{},"error":"boom","attempts":1,"elapsedMs":2,"cached":false}],"error":"bad","elapsedMs":9,"extra":1})");
    write_file(flow_tmp_dir() / "x" / "result.json", R"({"executionId":"x","status":"succeeded","nodes":[],"elapsedMs":1})");
    write_file(flow_tmp_dir() / "t" / "result.json", R"({"executionId":"t","status":"cancelled","nodes":[],"elapsedMs":0})");

    auto x = commands::flow_get_run("x");
    ASSERT_TRUE(x) << x.error();
    // The unknown key "extra" is missing from the reply: the file is read into a record and
    // written out again, not passed through as text.
    EXPECT_EQ(vx::json::write(*x),
              R"({"executionId":"x","status":"failed","nodes":[{"nodeId":"n","nodeType":"t","status":"failed",)"
              R"("outputs":{},"error":"boom","attempts":1,"elapsedMs":2,"cached":false}],"error":"bad","elapsedMs":9})");
    auto t = commands::flow_get_run("t");
    ASSERT_TRUE(t);
    EXPECT_EQ(vx::json::write(*t), R"({"executionId":"t","status":"cancelled","nodes":[],"elapsedMs":0})");
}

TEST_F(FlowGetRun, UnreadableResultsFailWithTheReason) {
    // The text breaks off on its second line, and the error must carry that position.
    write_file(flow_output_dir() / "bad" / "result.json", "{\n  \"executionId\": ");
    auto bad = commands::flow_get_run("bad");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().find("line 2"), std::string::npos) << bad.error();

    // Well-formed JSON, but "odd" is no run status, so the conversion to the record fails rather
    // than the parser.
    write_file(flow_output_dir() / "shape" / "result.json", R"({"executionId":"s","status":"odd","nodes":[],"elapsedMs":0})");
    EXPECT_FALSE(commands::flow_get_run("shape"));

    // The byte 0xff cannot occur in UTF-8, and the failure is reported as an encoding error
    // instead of a JSON one.
    write_file(flow_output_dir() / "bytes" / "result.json", "{\"executionId\":\"\xff\"}");
    auto bytes = commands::flow_get_run("bytes");
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), "stream did not contain valid UTF-8");

    // A folder, a FIFO or a sparse giant there: the file named with the cause.
    const fs::path folder = flow_output_dir() / "dir" / "result.json";
    // This creates result.json itself as a directory.
    fs::create_directories(folder);
    EXPECT_EQ(commands::flow_get_run("dir").error(), fmt::format(vx::msg::kFileReadFailed, folder.string(), "Is a directory"));
    const fs::path fifo = flow_output_dir() / "fifo" / "result.json";
    // Plain opening of a FIFO for reading blocks until a writer appears, so the file type has to
    // be found out without waiting on it. An empty string from plant() means that it worked.
    ASSERT_EQ(vx::testing::plant(vx::testing::Node::fifo, fifo), "");
    EXPECT_EQ(commands::flow_get_run("fifo").error(), fmt::format(vx::msg::kNotRegularFile, fifo.string()));
    const fs::path sparse = flow_output_dir() / "sparse" / "result.json";
    write_file(sparse, "");
    // 1 << 40 bytes is 1 TiB, far over the 16 MiB bound, while the file holds no data. The size
    // must be refused up front, not discovered by reading.
    fs::resize_file(sparse, std::uint64_t{1} << 40);
    EXPECT_EQ(commands::flow_get_run("sparse").error(), fmt::format(vx::msg::kFileOverBound, sparse.string(), "16 MiB"));
}

}  // namespace
}  // namespace vx::app
