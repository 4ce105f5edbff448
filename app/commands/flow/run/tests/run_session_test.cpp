// Whole run sessions: through the dispatcher (vx::app::invoke) for the
// end-to-end run and its files, and through run_flow_session with a queue of
// the test's own where the queue must be staged (full lane, a current run
// that keeps others waiting, a moved clock). Node bodies of the tests'
// own stand in for two built-in types (node dispatch looks at them first):
// an image source and the preview output.
#include "vx/flow/workers/node_dispatch.h"
#include "vx/flow/queue/queue_commands.h"
#include "vx/flow/queue/queue_messages.h"
#include "vx/flow/run/flow_state.h"
#include "vx/flow/run/run_files.h"
#include "vx/flow/run/run_inspect.h"
#include "vx/flow/run/run_messages.h"
#include "vx/flow/run/run_session.h"
#include "vx/dispatch/dispatch.h"
#include "vx/events/events.h"
#include "vx/shell/housekeeping.h"
#include "vx/dispatch/invoke.h"
#include "vx/shell/output_dirs.h"
#include "vx/exec/event_log.h"
#include "vx/kernel/kernel.h"
#include "vx/paths.h"
#include "vx/record.h"
#include "vx/task.h"
#include "vx/testing/test_home.h"
#include "vx/testing/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vx::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vx::testing::read_file;

constexpr const char* kSource = "core:image";
constexpr const char* kPreview = "core:preview";

// Counts real executions of the source body, which a node served from the cache does not add to.
// It is atomic because the body need not run on the test's thread, and SetUp sets it back to zero.
std::atomic<int> g_source_calls{0};

// Events of one name, collected while the recorder lives.
class Recorder {
public:
    // name_ is set in the initialiser list because the listener reads it and an event may arrive
    // as soon as listen() returns or even earlier.
    explicit Recorder(std::string name) : name_(std::move(name)) {
        id_ = events().listen([this](const Event& e) {
            if (e.name != name_) return;
            std::lock_guard lock(mu_);
            seen_.push_back(e.payload);
        });
    }
    ~Recorder() { events().unlisten(id_); }
    // Returns a copy made under the lock, so callers can index and iterate while further events
    // come in.
    std::vector<Json> seen() {
        std::lock_guard lock(mu_);
        return seen_;
    }

private:
    std::string name_;
    uint64_t id_;
    std::mutex mu_;
    std::vector<Json> seen_;
};

// One edge carries img's "image" output to out's "value" input. The overridden bodies use exactly
// these port names as their JSON keys.
Json two_node_graph() {
    return vx::json::parse(R"({"nodes":[{"id":"img","type":"core:image","params":{}},
                                        {"id":"out","type":"core:preview","params":{}}],
                               "edges":[{"from":"img","from_port":"image","to":"out","to_port":"value"}]})")
        .value();
}

// value() throws if the conversion fails, so a broken test graph shows up here and not as a
// refused run.
records::Graph graph_record() { return vx::from_json_value<records::Graph>(two_node_graph()).value(); }

struct RunSession : ::testing::Test {
    vx::testing::TestHome home;
    kernel::Kernel kernel;

    void SetUp() override {
        // The paths are reset before the kernel initialises, and the dispatcher is restarted
        // afterwards because it is handed that kernel. TearDown stops it while the kernel member
        // is still alive.
        vx::paths::testing::reset();
        ASSERT_TRUE(kernel.init());
        restart_dispatcher(kernel);
        g_source_calls = 0;
        // Overrides are not tied to the fixture object and last until cleared, so each one set
        // here has its counterpart in TearDown.
        flow::override_node_type(kSource, [](flow::RunContext& run, const records::NodeType&, const Json&,
                                                  const exec::NodeContext& ctx) -> exec::NodeOutcome {
            ++g_source_calls;
            ctx.report("drawing", 0.5f);
            auto path = flow::node_artifact_path(run, "img", "png");
            // A failed path lookup becomes the node's error and so reaches the test through the
            // outcome.
            if (!path) return std::unexpected(path.error());
            vx::testing::write_file(*path, "PNG");
            return Json{{"image", path->string()}};
        });
        flow::override_node_type(kPreview, [](flow::RunContext&, const records::NodeType&, const Json& inputs,
                                                   const exec::NodeContext&) -> exec::NodeOutcome {
            // A missing "value" turns into JSON null instead of an exception.
            return Json{{"out", inputs.value("value", Json())}};
        });
    }
    void TearDown() override {
        flow::clear_node_type_override(kSource);
        flow::clear_node_type_override(kPreview);
        stop_dispatcher();
        vx::paths::testing::reset();
    }

    // Goes through the dispatcher like any other command. A graph already in args is overwritten,
    // so tests needing a different one call invoke() themselves.
    std::expected<Json, std::string> run(Json args) {
        args["graph"] = two_node_graph();
        return invoke("flow_run", args);
    }
};

TEST_F(RunSession, RunsEndToEndAndLeavesItsFiles) {
    // Both recorders must exist before the run starts, otherwise the first events would be missed.
    Recorder run_events{std::string(kRunEventName)};
    Recorder queue_events{std::string(msg::kQueueEvent)};

    auto outcome = run({{"executionId", "e2e"}, {"label", "我的流程"}, {"targets", Json::array()}});
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ((*outcome)["status"], "succeeded") << outcome->dump();
    EXPECT_EQ((*outcome)["executionId"], "e2e");
    ASSERT_EQ((*outcome)["nodes"].size(), 2u);

    const fs::path dir = flow_output_dir() / "e2e";
    // status.json keeps "running"; the end state is in result.json.
    auto status = read_run_state_file(dir);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, "running");
    EXPECT_EQ(status->label, "我的流程");
    EXPECT_EQ(status->lane, "manual") << "kept once the run is over";
    EXPECT_TRUE(fs::exists(dir / "graph.json"));
    auto result = vx::json::parse(read_file(dir / "result.json"));
    ASSERT_TRUE(result);
    // The reply and the stored result must be the same JSON, which the read after the restart at
    // the end relies on.
    EXPECT_EQ(*result, *outcome);

    // events.jsonl: every event but run_started, closed by one run_finished.
    auto journal = exec::read_event_log(dir / "events.jsonl");
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal.back().kind, "run_finished");
    EXPECT_EQ(journal.back().message, "工作流执行完成");
    for (const auto& e : journal) EXPECT_NE(e.kind, "run_started");

    auto live = run_events.seen();
    // The single extra live event is run_started, the one kind that the journal leaves out.
    ASSERT_EQ(live.size(), journal.size() + 1);
    EXPECT_EQ(live.front()["kind"], "run_started");
    EXPECT_EQ(live.front()["message"], "开始运行");
    EXPECT_EQ(live.back()["kind"], "run_finished");

    // The queue was announced while pending, on admission and on release.
    auto snaps = queue_events.seen();
    // The number of snapshots may vary, so the first is addressed from the front and the last two
    // from the back: pending, then running, then released.
    ASSERT_GE(snaps.size(), 3u);
    EXPECT_EQ(snaps[0]["pending"][0]["execution_id"], "e2e");
    EXPECT_EQ(snaps[0]["pending"][0]["label"], "我的流程");
    EXPECT_EQ(snaps[snaps.size() - 2]["current"]["state"], "running");
    EXPECT_TRUE(snaps.back()["current"].is_null());
    EXPECT_FALSE(active_runs().contains("e2e"));

    // After a restart the queue is empty and the old run reads back.
    restart_dispatcher(kernel);
    auto queue = invoke("flow_list_queue", Json::object());
    ASSERT_TRUE(queue);
    // These limits return in the staged tests: 32 entries fill the manual lane, and 60 minutes is
    // the 3,600,000 ms after which waiting ends.
    EXPECT_EQ(vx::json::write(*queue),
              R"({"current":null,"pending":[],"manual_limit":32,"mcp_limit":16,"ttl_min":60})");
    auto again = invoke("flow_get_run", {{"executionId", "e2e"}});
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *outcome);
}

TEST_F(RunSession, QuietEphemeralRunsEmitNothingAndCollectCachedOutputs) {
    Recorder run_events{std::string(kRunEventName)};
    // The two runs differ only in their id, so the second finds the image node's result in the
    // cache.
    auto first = run({{"executionId", "tmp-1"}, {"quiet", true}, {"ephemeral", true}});
    ASSERT_TRUE(first) << first.error();
    auto second = run({{"executionId", "tmp-2"}, {"quiet", true}, {"ephemeral", true}});
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(run_events.seen().empty());
    EXPECT_EQ(g_source_calls.load(), 1) << "the second run is served from the cache";

    const fs::path dir = flow_tmp_dir() / "tmp-2";
    EXPECT_FALSE(fs::exists(flow_output_dir() / "tmp-2"));
    for (const char* f : {"status.json", "graph.json", "events.jsonl", "result.json"})
        EXPECT_TRUE(fs::exists(dir / f)) << f;
    // nodes[0] is the image node. Its output names a file that this run did not draw, and a copy
    // with the same file name must still appear in the run's own artifacts.
    const std::string cached_image = (*second)["nodes"][0]["outputs"]["image"];
    EXPECT_EQ(read_file(dir / "artifacts" / fs::path(cached_image).filename()), "PNG");
}

TEST_F(RunSession, IdsAndLabelsFollowTheFolderRule) {
    // Blank id: a fresh UUID; blank label: the default.
    auto fresh = run({{"executionId", "   "}, {"label", "  "}});
    ASSERT_TRUE(fresh) << fresh.error();
    const std::string id = (*fresh)["executionId"];
    // A UUID is 36 characters in groups of 8-4-4-4-12. Index 14 follows 8 + 1 + 4 + 1 characters
    // and is the version digit, 4 for a random one.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_EQ(read_run_state_file(flow_output_dir() / id)->label, "未命名工作流");

    // A trailing blank is kept.
    auto blank = run({{"executionId", "tb "}});
    ASSERT_TRUE(blank) << blank.error();
    EXPECT_EQ((*blank)["executionId"], "tb ");
    EXPECT_TRUE(fs::is_directory(flow_output_dir() / "tb "));

    // Ids that cannot name a run folder are refused before anything exists.
    for (const char* bad : {"..", ".", "../escape", "a\\b", "c:d", "line\nfeed"}) {
        auto refused = run({{"executionId", bad}});
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error(), msg::kBadExecutionId);
    }
    // "../escape" would have landed beside the output folder, so that is where a leak would show.
    EXPECT_FALSE(fs::exists(flow_output_dir().parent_path() / "escape"));
    std::vector<std::string> folders;
    // The cache folder lives among the runs but is not one of them.
    for (const auto& e : fs::directory_iterator(flow_output_dir()))
        if (e.is_directory() && e.path().filename() != "_cache") folders.push_back(e.path().filename().string());
    std::sort(folders.begin(), folders.end());
    // The order is certain after sorting: a UUID starts with a hex digit, which comes before the
    // "t" of "tb ".
    EXPECT_EQ(folders, (std::vector<std::string>{id, "tb "}));

    // A graph that does not validate is refused with nothing created.
    Json args{{"executionId", "invalid"}};
    // The graph is set directly, since run() would replace it with the valid one.
    args["graph"] = vx::json::parse(R"({"nodes":[{"id":"x","type":"nope:nothing"}],"edges":[]})").value();
    auto invalid = invoke("flow_run", args);
    ASSERT_FALSE(invalid);
    EXPECT_TRUE(invalid.error().starts_with("工作流校验未通过：")) << invalid.error();
    EXPECT_FALSE(fs::exists(flow_output_dir() / "invalid"));
}

// Sessions against the test's own queue, with a current run that keeps
// everyone else waiting.
struct StagedQueue : RunSession {
    RunQueue q;
    FlowState state;
    // Makes "blocker" the current run. Nothing ever finishes it, so every later submission stays
    // in its lane until it is cancelled or gives up.
    void block() {
        ASSERT_TRUE(queue_enqueue(q, {"blocker", "b", 0, "pending"}, false));
        ASSERT_TRUE(queue_try_start(q, "blocker"));
    }
    // The task captures this and copies params, but params.clock is only a pointer. A test must
    // therefore collect the result before the fixture or its clock goes away.
    Task<std::expected<records::RunOutcome, std::string>> submit(std::string id, RunSessionParams params = {}) {
        return vx::spawn("session", [this, id, params] {
            FlowRunArgs args;
            args.graph = graph_record();
            args.execution_id = id;
            return run_flow_session(AppHandle{}, kernel, state, q, std::move(args), params);
        });
    }
    // Until the run waits in its lane and its status.json is written.
    void wait_until_queued(const std::string& id) {
        // Entering the lane and writing status.json are separate steps. Waiting for just one would
        // let a test read the file too early or cancel an id that is not queued yet.
        auto queued = [&] { return queue_holds(q, id) && read_run_state_file(flow_output_dir() / id); };
        ASSERT_TRUE(vx::testing::wait_until(queued));
    }
};

TEST_F(StagedQueue, AFullLaneRefusesAndCreatesNothing) {
    // The false selects the manual lane, with its limit of 32. All 32 are accepted, and the
    // submission below is the first one too many.
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(queue_enqueue(q, {"w" + std::to_string(i), "", 0, "pending"}, false));
    auto refused = submit("one-too-many").get().value();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "运行待跑队列已满（上限 32 条，另有 1 条正在跑）。等前面跑完再提交。本次未提交（任务号 one-too-many 未创建）");
    EXPECT_FALSE(fs::exists(flow_output_dir() / "one-too-many"));
    // Still 32 entries, so the refused run was not left in the lane either.
    EXPECT_EQ(queue_snapshot(q).pending.size(), 32u);
}

TEST_F(StagedQueue, CancelWhileWaitingEndsWithOnlyTheStatusFile) {
    block();
    Recorder run_events{std::string(kRunEventName)};
    auto session = submit("waiting");
    wait_until_queued("waiting");
    EXPECT_TRUE(active_runs().contains("waiting"));  // housekeeping keeps its folder
    EXPECT_EQ(read_run_state_file(flow_output_dir() / "waiting")->state, "pending");

    // The same id cannot be submitted while it waits.
    auto twin = submit("waiting").get().value();
    ASSERT_FALSE(twin);
    EXPECT_EQ(twin.error(), "任务号 waiting 已在排队或运行中，本次未提交");

    ASSERT_TRUE(commands::flow_cancel(AppHandle{}, state, q, "waiting"));
    auto outcome = session.get().value();
    // A cancel while waiting is a regular outcome with status cancelled and no nodes, whereas
    // giving up after the time limit is an error.
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(vx::json::write(vx::to_json_value(*outcome)),
              R"({"executionId":"waiting","status":"cancelled","nodes":[],"elapsedMs":0})");
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(flow_output_dir() / "waiting"))
        files.push_back(e.path().filename().string());
    EXPECT_EQ(files, (std::vector<std::string>{"status.json"}));
    EXPECT_EQ(read_run_state_file(flow_output_dir() / "waiting")->state, "cancelled");
    EXPECT_TRUE(run_events.seen().empty());
    // The session removes the cancel mark on its way out, so it does not stick to the id.
    EXPECT_FALSE(queue_is_cancelled(q, "waiting"));
    EXPECT_FALSE(active_runs().contains("waiting"));
    // No result.json was written, so the run reads as null although its status.json says
    // cancelled.
    EXPECT_EQ(*commands::flow_get_run("waiting"), Json(nullptr));
}

TEST_F(StagedQueue, ACancelRightAfterAdmissionIsNotLost) {
    // Cancel at the first moment the run is current: it has left the lane,
    // and no node has started yet.
    std::atomic<bool> sent{false};
    // The cancel is sent from inside the queue announcement, which pins it to the moment of
    // admission without any timing guesswork.
    uint64_t listener = events().listen([&](const Event& e) {
        if (e.name != msg::kQueueEvent || sent) return;
        const Json& current = e.payload["current"];
        if (current.is_object() && current["execution_id"] == "early") {
            // Set before the cancel, because a queue event announced during it would enter this
            // listener again.
            sent = true;
            (void)commands::flow_cancel(AppHandle{}, state, q, "early");
        }
    });
    auto outcome = submit("early").get().value();
    // The listener holds references to locals, so it is removed before the assertions, which may
    // return early.
    events().unlisten(listener);
    ASSERT_TRUE(sent);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->status, records::RunStatus::cancelled);
    // The source body was never entered, so the flag was seen before the first node. Unlike a run
    // cancelled in its lane, this one was admitted and has a journal with a closing event.
    EXPECT_EQ(g_source_calls.load(), 0);
    auto journal = exec::read_event_log(flow_output_dir() / "early" / "events.jsonl");
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal.back().message, "工作流已取消");
    // The run must be gone from both state and the queue, or the next one could not be admitted.
    EXPECT_EQ(state.size(), 0u);
    EXPECT_FALSE(queue_snapshot(q).current);
}

TEST_F(StagedQueue, WaitingPastTheLimitGivesUp) {
    block();
    ManualClock clock;
    RunSessionParams params;
    params.clock = &clock;
    auto session = submit("slow", params);
    wait_until_queued("slow");
    // Time is moved only once the session sleeps on this clock, so the jump wakes a waiter that is
    // already in place.
    ASSERT_TRUE(clock.wait_for_sleepers(1, vx::testing::work_limit()));
    // 60 minutes are 3,600,000 ms, and one more is needed because waiting exactly that long is
    // still allowed.
    clock.advance(3'600'000ms + 1ms);
    auto outcome = session.get().value();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "排队超时：等待超过 60 分钟仍未轮到，已取消。需要再跑请重新提交");
    EXPECT_EQ(read_run_state_file(flow_output_dir() / "slow")->state, "cancelled");
    EXPECT_FALSE(queue_holds(q, "slow"));
    EXPECT_FALSE(queue_is_cancelled(q, "slow"));

    struct Case {
        uint64_t submitted, now;
        bool gave_up;
    };
    // Exactly at the limit the run keeps waiting; 1 ms later it gives up. In the last case the
    // clock reads 10 after a submission at 5000: the unsigned difference would wrap to a huge
    // number, yet the answer must be false.
    for (const Case c : {Case{1000, 1000 + 3'600'000, false}, Case{1000, 1000 + 3'600'001, true},
                         Case{5000, 10, false}})
        EXPECT_EQ(waited_too_long(c.submitted, c.now, 3'600'000), c.gave_up) << c.now;
}

}  // namespace
}  // namespace vx::app
