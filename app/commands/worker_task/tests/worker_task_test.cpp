// The worker task frame: the generate and status shapes on a task table,
// where workers and task files are, and the line runner against the stand-in
// FLUX worker (lines, replies, draining, the slot held until the exit).
#include "vx/worker_task/line_worker.h"
#include "vx/worker_task/task_table.h"
#include "vx/worker_task/worker_paths.h"

#include "vx/paths.h"
#include "vx/records/generation_records.h"
#include "vx/standin/standin_testing.h"
#include "vx/testing/test_home.h"
#include "vx/testing/wait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace vx::app::worker_task {
namespace {

namespace fs = std::filesystem;
using records::SpeechTask;
using ::testing::StartsWith;

// Exercises the task records, the path rules and the line runner through one fixture. The runner
// tests first write a control script for the test worker, then launch it and compare the replies
// handed over with what the worker recorded. GPU ownership is shared by the whole process, so a
// run's result must be dropped before the next run can take the slot.
constexpr std::string_view kFlux = "vexlume-flux-worker";

struct Frame : ::testing::Test {
    vx::testing::TestHome home;
    void SetUp() override { vx::paths::testing::reset(); }
    void TearDown() override {
        // Background work may still use the data home, so it has to finish before the paths are
        // reset and `home` is destroyed.
        wait_background_idle(vx::testing::work_limit());
        vx::paths::testing::reset();
    }

    // A job for the test worker that differs between tests only in its input lines; the log's
    // folder need not exist, since the runner creates it.
    LineWorker flux(std::vector<std::string> lines) {
        LineWorker w;
        w.worker = "flux";
        w.task_id = "task-1";
        w.exe = vx::standin::role_exe(kFlux);
        w.cwd = home.data_home();
        w.extra_env = {"VEXLUME_OUTPUT_DIR=" + (home.data_home() / "output").string()};
        w.log = home.data_home() / "output" / "flux_work" / "task-1" / "stderr.log";
        w.lines = std::move(lines);
        return w;
    }
    // The lines the worker says it received, in recorded order, which shows what really went
    // through the pipe.
    std::vector<vx::Json> stdin_lines() {
        std::vector<vx::Json> out;
        for (auto& e : vx::standin::read_record(kFlux))
            if (e.value("event", "") == "stdin") out.push_back(e["line"]);
        return out;
    }
};

TEST_F(Frame, GenerateAndStatusShapes) {
    TaskTable<SpeechTask> table;
    SpeechTask record{new_task_id(), std::string(kRunning), std::string(kStarting), "/o/a.wav", std::nullopt};
    EXPECT_EQ(record.taskId.size(), 36u);
    EXPECT_EQ(record.taskId, vx::json::parse(vx::json::write(record.taskId))->get<std::string>());
    for (char c : record.taskId) EXPECT_FALSE(c >= 'A' && c <= 'Z') << record.taskId;
    // Index 14 is the version digit: eight characters, a dash, four characters and a dash come
    // before it.
    EXPECT_EQ(record.taskId[14], '4');

    TaskTable<SpeechTask> background = table;  // the background task's own handle
    // The work is empty, so the record stays as inserted and the status can be compared with the
    // reply.
    const vx::Json reply = start_task(table, record, "test", [] {});
    EXPECT_EQ(status_reply(table, record.taskId), reply);
    EXPECT_EQ(reply, vx::json::parse(R"({"taskId":")" + record.taskId +
                                     R"(","status":"running","phase":"启动中","audioPath":"/o/a.wav","error":null})")
                         .value());
    // Failing the task through the copy and finding it through `table` proves that both handles
    // share one map.
    fail_task(background, record.taskId, "坏了");
    auto failed = table.find(record.taskId);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, "failed");
    EXPECT_EQ(failed->phase, "启动中");
    EXPECT_EQ(failed->error, "坏了");
    // An unknown id must not create a record, so its status is still null afterwards.
    fail_task(table, "nope", "x");
    EXPECT_EQ(status_reply(table, "nope"), vx::Json(nullptr));
}

TEST_F(Frame, WorkerLocationsAndTaskFiles) {
    const fs::path data = home.data_home();
    // The transparent comparator lets the lookup search with a string_view without building a
    // string.
    std::map<std::string, std::string, std::less<>> settings = {{"ltx2.worker_path", " /opt/ltx2 "},
                                                                {"cosyvoice3.worker_path", ""}};
    auto lookup = [&](std::string_view key) -> std::optional<std::string> {
        auto it = settings.find(key);
        return it == settings.end() ? std::nullopt : std::optional(it->second);
    };
    EXPECT_EQ(task_worker_exe(lookup, "ltx2"), fs::path(" /opt/ltx2 "));  // used as it stands
    // An empty setting counts as unset, as does the absent one for "latentsync" below.
    EXPECT_EQ(task_worker_exe(lookup, "cosyvoice3"),
              data / "worker/cosyvoice3-worker/target/release/vexlume-cosyvoice3-worker");
    EXPECT_EQ(task_worker_exe(lookup, "latentsync"),
              data / "worker/latentsync-worker/target/release/vexlume-latentsync-worker");
    EXPECT_EQ(task_worker_exe(lookup, "flux"), data / "target/release/vexlume-flux-worker");
    EXPECT_EQ(flux_worker_path(), data / "target/release/vexlume-flux-worker");
    EXPECT_EQ(prompt_worker_default_path(), data / "target/release/vexlume-prompt-worker");
    EXPECT_EQ(ltx2_worker_default_path(), data / "worker/ltx2-worker/target/release/vexlume-ltx2-worker");
    EXPECT_EQ(prompt_model_default_dir(), data / "models/prompt-llm");
    // The twelve-character id is cut to its first eight, "01234567".
    EXPECT_EQ(ltx2_default_output_path("0123456789ab"), (data / "output/ltx2_01234567.mp4").string());
    EXPECT_EQ(task_work_dir("cosyvoice3", "abc"), data / "output/cosyvoice3_work/abc");
}

// Every line is written at once; replies are handed over in order until one
// decides, the rest (a flood included) is drained; the slot keeps the GPU
// until the exit record is dropped.
TEST_F(Frame, LineRunnerHandsRepliesUntilTheDecidingLine) {
    // "noise" is not JSON and "[1]" is not an object, so neither reaches the handler; the spaces
    // around the second object do no harm.
    vx::standin::write_control({{kFlux,
                                 {{"t2i", {{"fail", "reply"},
                                           {"lines", {"noise", "[1]", R"({"n":1})", R"( {"n":2} )", R"({"n":3})"}},
                                           {"stderr", {"bye"}}}}}}});
    std::vector<int> seen;
    auto w = flux({R"({"cmd":"init"})", R"({"cmd":"t2i"})", R"({"cmd":"shutdown"})"});
    auto ended = run_line_worker(w, [&](const vx::Json& reply) {
        seen.push_back(reply.value("n", 0));
        return reply.value("n", 0) == 2;
    });
    ASSERT_TRUE(ended) << ended.error();
    // The handler decides at 2, so the object with 3 is read from the pipe but not handed over.
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    ASSERT_TRUE(ended->status);
    EXPECT_EQ(ended->status->code, 0);
    EXPECT_EQ(gpu_gate()->holder(), "flux");
    EXPECT_TRUE(ended->slot.pid().has_value());
    *ended = LineWorkerExit{};
    EXPECT_EQ(gpu_gate()->holder(), std::nullopt);
    // All three commands arrive although the decision falls while the second is being answered.
    EXPECT_EQ(stdin_lines().size(), 3u);
    EXPECT_EQ(vx::testing::read_file(w.log), "bye\n");
}

TEST_F(Frame, LineRunnerDrainsAFloodAndStopsAtBadUtf8) {
    vx::standin::write_control({{kFlux, {{"t2i", {{"flood", 20000}}}, {"x", {{"fail", "bad_utf8"}}}}}});
    int replies = 0;
    // The comma expression counts the reply and then decides at once, so a count of 1 shows that
    // the rest of the flood never reached the handler.
    auto flooded = run_line_worker(flux({R"({"cmd":"t2i","count":0})", R"({"cmd":"shutdown"})"}),
                                   [&](const vx::Json&) { return ++replies, true; });
    ASSERT_TRUE(flooded);
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(flooded->status->code, 0);
    flooded = std::unexpected("");  // gives the GPU back

    replies = 0;
    // The handler never decides here, so only the invalid line can have stopped the replies.
    auto bad = run_line_worker(flux({R"({"cmd":"x"})", R"({"cmd":"t2i","count":0})", R"({"cmd":"shutdown"})"}),
                               [&](const vx::Json&) { return ++replies, false; });
    ASSERT_TRUE(bad);
    EXPECT_EQ(replies, 0);  // the answer after the bad line is drained, not read
}

TEST_F(Frame, LineRunnerFailuresLeaveNothingHeld) {
    auto w = flux({});
    // The start fails after the slot was taken, so the free gate checked below proves that the
    // early return gives it back.
    w.exe = home.data_home() / "missing-worker";
    auto missing = run_line_worker(w, [](const vx::Json&) { return true; });
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error(), StartsWith("启动 worker 失败: "));
    EXPECT_EQ(gpu_gate()->holder(), std::nullopt);

    const auto saved = worker_gate_params();
    // A short limit makes the refusal come quickly while "ltx2" holds the gate.
    worker_gate_params().wait_limit = std::chrono::milliseconds(100);
    auto held = acquire_gpu_gate("ltx2");
    auto refused = run_line_worker(flux({}), [](const vx::Json&) { return true; });
    // Restored before the assertions, because a failing ASSERT leaves the test at once and would
    // pass the short limit on to later tests.
    worker_gate_params() = saved;
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), StartsWith("GPU 仍被 ltx2 占用"));
    // The slot is acquired before the process starts, so a refused run leaves no record from the
    // worker.
    EXPECT_TRUE(vx::standin::read_record(kFlux).empty());
}

TEST_F(Frame, AWorkerWithoutPidIsNeitherBoundNorListed) {
    auto services = std::make_shared<ServiceDir>();
    // Without the GPU, so this slot doesn't depend on who holds the gate.
    auto slot = acquire_worker_slot("flux", "t", "/w/flux", false);
    ASSERT_TRUE(slot);
    track_worker_process(*slot, std::nullopt, services);
    EXPECT_FALSE(slot->pid());
    EXPECT_TRUE(service_dir_entries(*services).empty());
}

}  // namespace
}  // namespace vx::app::worker_task
