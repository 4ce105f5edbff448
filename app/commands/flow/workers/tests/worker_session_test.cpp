// Tests of worker sessions and session control against the plugin stand-in:
// reply classification, one process for many jobs, init once, the child
// environment, restarts after a crash, abandoned jobs never answering the
// next one, GPU sessions and the gate, bounded shutdowns, and the tables and
// registries left behind.
#include "vx/flow/workers/workers_messages.h"
#include "vx/flow/workers/worker_session.h"
#include "session_fixture.h"
#include "vx/testing/wait.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vx::app::flow;
using vx::app::flow::testing::events_of;
using vx::app::flow::testing::FastTimings;
using vx::app::flow::testing::make_run;
using vx::app::flow::testing::NodeProbe;
using vx::standin::write_control;

namespace {

constexpr std::string_view kPlugin = "vexlume-plugin-standin";

class Sessions : public ::testing::Test {
protected:
    vx::testing::TestHome home;
    FastTimings fast;
    std::shared_ptr<RunContext> run = make_run(home);
    NodeProbe node;

    ~Sessions() override { drain_sessions(*run); }

    std::expected<vx::Json, std::string> task(std::string_view worker, vx::Json job, bool gpu = false,
                                              std::optional<vx::Json> init = std::nullopt, EnvPairs env = {}) {
        return run_worker_task(*run, worker, job, init, env, node.context(), gpu);
    }
    static vx::Json job(std::string text, std::string cmd = "job") { return {{"cmd", cmd}, {"text", text}}; }
    static std::string out_of(const std::expected<vx::Json, std::string>& r) {
        return r ? (*r)["output"]["out"].get<std::string>() : "error: " + r.error();
    }
    std::size_t sessions() {
        std::lock_guard lock(run->sessions_mu);
        return run->sessions.size();
    }
    std::set<std::string, std::less<>> gpu_keys() {
        std::lock_guard lock(run->gpu_keys_mu);
        return run->gpu_session_keys;
    }
    // The stand-in has recorded the stdin line of the job with this text.
    static bool received(std::string_view text) {
        return std::ranges::any_of(events_of(kPlugin, "stdin"), [&](const vx::Json& e) {
            return e["line"].is_object() && e["line"].value("text", "") == text;
        });
    }
};

// Which stdout lines end a task, fail it, or are skipped (the stand-in's own
// reply "ok" follows them).
TEST_F(Sessions, ReplyLinesAreClassified) {
    struct Case {
        std::string line;
        std::string want;  // the reply text, or "error: ..."
    } cases[] = {
        {R"({"status":"error","message":"boom","output":1})", "error: echo worker 报错: boom"},
        {R"({"status":"error","message":7})", "error: echo worker 报错: 未知错误"},
        {R"({"output":null})", R"({"output":{"out":"ok"}})"},
        {R"({"outputs":[]})", R"({"output":{"out":"ok"}})"},
        {R"({"outputs":[1]})", R"({"outputs":[1]})"},
        {R"({"output":false})", R"({"output":false})"},
        {R"({"Status":"error","output":1})", R"({"Status":"error","output":1})"},
        {R"({"status":"Error","output":2})", R"({"status":"Error","output":2})"},
        {"  \t{\"output\":1}  ", R"({"output":1})"},
        {"{\"output\":3}\r", R"({"output":3})"},
        {"progress text, not JSON", R"({"output":{"out":"ok"}})"},
        {"[1,2]", R"({"output":{"out":"ok"}})"},
        {R"({"status":"working"})", R"({"output":{"out":"ok"}})"},
    };
    for (const auto& c : cases) {
        write_control({{kPlugin, {{"job", {{"before", {c.line}}}}}}});
        auto r = task("echo", {{"cmd", "job"}});
        EXPECT_EQ(r ? vx::json::write(*r) : "error: " + r.error(), c.want) << c.line;
        drain_sessions(*run);  // what a final line left in the pipe must not reach the next case
    }
}

TEST_F(Sessions, OneProcessServesAHundredJobs) {
    for (int i = 0; i < 100; ++i) ASSERT_EQ(out_of(task("echo", job(fmt::format("job {}", i)))), fmt::format("job {}", i));
    EXPECT_EQ(events_of(kPlugin, "start").size(), 1u);
    EXPECT_EQ(run->pids->snapshot().size(), 1u);
    auto live = vx::app::service_dir_entries(*run->services);
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].worker, "echo");
    EXPECT_EQ(live[0].execution_id, "run1");
    EXPECT_EQ(live[0].cmd, vx::standin::role_exe(kPlugin).string());  // no arguments: the path alone
    EXPECT_FALSE(live[0].gpu);
    EXPECT_EQ(live[0].pid, run->pids->snapshot().at(0));

    drain_sessions(*run);
    EXPECT_EQ(sessions(), 0u);
    EXPECT_TRUE(run->pids->snapshot().empty());
    EXPECT_TRUE(vx::app::service_dir_entries(*run->services).empty());
    auto stdin_lines = events_of(kPlugin, "stdin");
    ASSERT_EQ(stdin_lines.size(), 101u);
    EXPECT_EQ(stdin_lines.back()["line"], vx::Json({{"cmd", "shutdown"}}));
    EXPECT_EQ(events_of(kPlugin, "exit").at(0)["code"], 0);
}

TEST_F(Sessions, ConcurrentNodesShareTheSessionInTurn) {
    write_control({{kPlugin, {{"job", {{"delay_ms", 150}}}}}});
    std::vector<std::string> got(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { got[i] = out_of(task("echo", job(std::to_string(i)))); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2", "3"}));
    EXPECT_EQ(events_of(kPlugin, "start").size(), 1u);
}

TEST_F(Sessions, InitOnceEnvironmentAndWorkingFolder) {
    ::setenv("VEXLUME_MCP_TOKEN", "mcp-secret", 1);
    ::setenv("OPENAI_API_KEY", "sk-secret", 1);
    const fs::path plugin_dir = home.root() / "plugins" / "demo";
    fs::create_directories(plugin_dir);
    run->workers["demo"] = WorkerSpec{vx::standin::role_exe(kPlugin), {"--serve", "x"}, plugin_dir};
    vx::Json init1 = {{"cmd", "init"}, {"model_dir", "/m/1"}}, init2 = {{"cmd", "init"}, {"model_dir", "/m/2"}};
    EnvPairs env = {{"VEXLUME_OUTPUT_DIR", (home.root() / "out").string()}, {"VEXLUME_MODELS_DIR", "/models"}};
    auto r1 = task("demo", job("one"), false, init1, env);
    auto r2 = task("demo", job("two"), false, init2, {{"VEXLUME_OUTPUT_DIR", "/ignored"}});
    ::unsetenv("VEXLUME_MCP_TOKEN");
    ::unsetenv("OPENAI_API_KEY");
    EXPECT_EQ(out_of(r1), "one");
    EXPECT_EQ(out_of(r2), "two");

    // Another init is another session: the first process was shut down.
    auto starts = events_of(kPlugin, "start");
    ASSERT_EQ(starts.size(), 2u);
    const vx::Json& s = starts[0];
    EXPECT_EQ(s["argv"], vx::Json::array({std::string(kPlugin), "--serve", "x"}));
    EXPECT_EQ(s["cwd"], fs::canonical(plugin_dir).string());
    EXPECT_EQ(s["env"]["VEXLUME_OUTPUT_DIR"], (home.root() / "out").string());
    EXPECT_EQ(s["env"]["VEXLUME_MODELS_DIR"], "/models");
    EXPECT_EQ(s["env"]["VEXLUME_HOME"], home.data_home().string());
    auto keys = s["env_keys"].get<std::vector<std::string>>();
    EXPECT_THAT(keys, ::testing::Not(::testing::Contains("VEXLUME_MCP_TOKEN")));
    EXPECT_THAT(keys, ::testing::Not(::testing::Contains("OPENAI_API_KEY")));
    EXPECT_THAT(keys, ::testing::Contains("PATH"));

    EXPECT_EQ(starts[1]["env"]["VEXLUME_OUTPUT_DIR"], "/ignored");
    EXPECT_FALSE(starts[1]["env"].contains("VEXLUME_MODELS_DIR"));

    auto lines = events_of(kPlugin, "stdin");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0]["line"], init1);
    EXPECT_EQ(lines[1]["line"]["text"], "one");
    EXPECT_EQ(lines[2]["line"], vx::Json({{"cmd", "shutdown"}}));
    EXPECT_EQ(lines[3]["line"], init2);
    EXPECT_EQ(lines[4]["line"]["text"], "two");
    EXPECT_EQ(sessions(), 1u);
    EXPECT_EQ(vx::app::service_dir_entries(*run->services).at(0).cmd,
              vx::standin::role_exe(kPlugin).string() + " --serve x");
}

// A running session serves a job only when it was started with the job's
// init and the same values of the variables the caller names (of the whole
// environment when it names none).
TEST_F(Sessions, SessionsMatchInitAndNamedVariables) {
    const vx::Json init = {{"cmd", "init"}, {"model_dir", "/m"}};
    const EnvPairs on = {{"VEXLUME_SWITCH", "1"}, {"VEXLUME_BUDGET", "8"}};
    const EnvPairs budget = {{"VEXLUME_SWITCH", "1"}, {"VEXLUME_BUDGET", "12"}};
    const EnvPairs off = {{"VEXLUME_SWITCH", "0"}, {"VEXLUME_BUDGET", "12"}};
    const std::vector<std::string> named = {"VEXLUME_SWITCH"};
    struct Step {
        std::optional<vx::Json> init;
        EnvPairs env;
        std::vector<std::string> names;
        std::size_t starts;  // processes started so far
    } steps[] = {
        {init, on, named, 1},
        {init, on, named, 1},       // same init: reused
        {init, budget, named, 1},   // a variable nobody named does not count
        {init, off, named, 2},      // a named variable changed
        {init, off, {}, 2},         // the whole environment, unchanged since the restart
        {init, on, {}, 3},          // the whole environment, changed
        {std::nullopt, on, {}, 4},  // no init is another init
        {vx::Json{{"cmd", "init"}, {"model_dir", "/other"}}, on, {}, 5},
    };
    int i = 0;
    for (const auto& st : steps) {
        auto r = run_worker_task(*run, "echo", job(std::to_string(i)), st.init, st.env, node.context(), false, st.names);
        EXPECT_EQ(out_of(r), std::to_string(i));
        EXPECT_EQ(events_of(kPlugin, "start").size(), st.starts) << "step " << i;
        ++i;
    }
    EXPECT_EQ(sessions(), 1u);
    EXPECT_EQ(run->pids->snapshot().size(), 1u) << "every replaced process is gone from the pid set";
}

TEST_F(Sessions, CrashedWorkerIsRestartedOnTheNextJob) {
    write_control({{kPlugin, {{"crash", {{"fail", "exit"}, {"code", 3}, {"stderr", {"loading", "out of memory"}}}}}}});
    ASSERT_EQ(out_of(task("echo", job("before"))), "before");
    const uint32_t first_pid = run->pids->snapshot().at(0);
    auto crashed = task("echo", job("x", "crash"));
    ASSERT_FALSE(crashed);
    EXPECT_EQ(crashed.error(), "echo worker 未返回产物\nloading\nout of memory");
    // The log lines written before the crash still reached the node.
    EXPECT_EQ(node.progress().back().first, "out of memory");
    EXPECT_EQ(sessions(), 0u);
    EXPECT_FALSE(run->pids->contains(first_pid));

    EXPECT_EQ(out_of(task("echo", job("after"))), "after");
    EXPECT_EQ(events_of(kPlugin, "start").size(), 2u);
    EXPECT_EQ(run->pids->snapshot().size(), 1u);
}

TEST_F(Sessions, ErrorReplyAndBadUtf8StopTheSession) {
    write_control({{kPlugin,
                    {{"err", {{"fail", "error"}, {"message", "显存不足"}, {"stderr", {"step 1/2"}}}},
                     {"bin", {{"fail", "bad_utf8"}}}}}});
    auto err = task("echo", job("x", "err"));
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error(), "echo worker 报错: 显存不足\nstep 1/2");
    auto bin = task("echo", job("x", "bin"));
    ASSERT_FALSE(bin);
    EXPECT_EQ(bin.error(), "echo worker 未返回产物");
    EXPECT_EQ(sessions(), 0u);
    // Both sessions were told to shut down and exited on their own.
    EXPECT_EQ(events_of(kPlugin, "start").size(), 2u);
    EXPECT_EQ(events_of(kPlugin, "exit").size(), 2u);
}

// A reply line past the cap is no answer: the job fails at once and the
// worker is killed, not waited for.
TEST_F(Sessions, OverlongReplyLineEndsTheWorker) {
    write_control({{kPlugin, {{"long", {{"fail", "long_line"}}}}}});
    auto r = task("echo", job("x", "long"));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), ::testing::StartsWith("echo worker 输出的一行超过 16 MiB，已结束该进程"));
    EXPECT_EQ(sessions(), 0u);
    EXPECT_TRUE(run->pids->snapshot().empty());
    EXPECT_EQ(out_of(task("echo", job("after"))), "after");
}

// A job abandoned mid-way (node time-out or cancel) leaves a worker that
// would answer it late; its reply must never become the next job's answer.
// The worker is abandoned once it has recorded the job, and must be gone
// (so it can never answer) before the next job starts a new one.
TEST_F(Sessions, AbandonedJobKillsTheWorkerLateReplyNeverTaken) {
    const auto bound = vx::testing::scaled(2500ms);  // the late reply comes at twice this
    write_control({{kPlugin, {{"slow", {{"delay_ms", 2 * bound.count()}}}}}});
    for (int round = 0; round < 2; ++round) {
        node = NodeProbe{};
        const std::string late_text = fmt::format("late {}", round);
        pid_t worker = 0;
        std::chrono::steady_clock::time_point abandoned;
        std::thread trigger([&] {
            vx::testing::wait_until([&] { return received(late_text); });
            if (auto pids = run->pids->snapshot(); !pids.empty()) worker = static_cast<pid_t>(pids[0]);
            abandoned = std::chrono::steady_clock::now();
            if (round == 0)
                node.stop.request_stop();
            else
                node.cancel->store(true);
        });
        auto late = task("echo", job(late_text, "slow"));
        trigger.join();
        EXPECT_LT(std::chrono::steady_clock::now() - abandoned, bound) << "returned before the late reply";
        ASSERT_FALSE(late);
        EXPECT_EQ(late.error(), "echo 已取消");
        EXPECT_EQ(sessions(), 0u);
        EXPECT_TRUE(run->pids->snapshot().empty());
        ASSERT_GT(worker, 0);
        EXPECT_TRUE(vx::testing::ends_within(worker));

        node = NodeProbe{};
        EXPECT_EQ(out_of(task("echo", job(fmt::format("next {}", round)))), fmt::format("next {}", round));
        drain_sessions(*run);
    }
    EXPECT_EQ(events_of(kPlugin, "start").size(), 4u);
}

TEST_F(Sessions, GpuSessionsTakeTheGateAndStopOnlyEachOther) {
    ASSERT_TRUE(task("c", job("cpu")));            // a CPU session
    ASSERT_TRUE(task("a", job("a1"), true));       // GPU
    EXPECT_EQ(run->gpu->holder(), "a");
    EXPECT_EQ(gpu_keys(), (std::set<std::string, std::less<>>{"a"}));
    ASSERT_TRUE(task("a", job("a2"), false));      // reused whatever the flag
    ASSERT_TRUE(task("b", job("b1"), true));       // stops a first, then takes the gate
    EXPECT_EQ(run->gpu->holder(), "b");
    EXPECT_EQ(gpu_keys(), (std::set<std::string, std::less<>>{"b"}));
    EXPECT_EQ(sessions(), 2u);  // b and the untouched CPU session c

    auto stdin_of = [&](std::string name) {
        std::vector<vx::Json> lines;
        bool mine = false;  // records of one stand-in do not interleave here: starts are one at a time
        for (auto& e : vx::standin::read_record(kPlugin)) {
            if (e["event"] == "start") mine = e["argv"].size() == 3 && e["argv"][2] == name;
            if (mine && e["event"] == "stdin") lines.push_back(e["line"]);
        }
        return lines;
    };
    EXPECT_EQ(stdin_of("a").back(), vx::Json({{"cmd", "shutdown"}}));
    EXPECT_NE(stdin_of("c").back(), vx::Json({{"cmd", "shutdown"}}));

    stop_all_sessions(*run, "plugin-tts");
    EXPECT_EQ(sessions(), 1u);
    EXPECT_FALSE(run->gpu->holder());
    EXPECT_TRUE(gpu_keys().empty());
    ASSERT_TRUE(task("a", job("a3"), true));
    stop_all_sessions(*run, "a");  // the spared one stays
    EXPECT_EQ(sessions(), 2u);
    stop_session(*run, "a");
    stop_session(*run, "nobody");
    EXPECT_EQ(sessions(), 1u);
    EXPECT_FALSE(run->gpu->holder());
}

TEST_F(Sessions, GateHeldByAnotherRunFailsTheStartCleanly) {
    auto other = vx::app::acquire_gpu_gate(run->gpu, "trainer");
    ASSERT_TRUE(other);
    std::thread trigger([&] {
        vx::testing::wait_until([&] { return run->gpu->waiting() == 1; });
        node.stop.request_stop();
    });
    auto r = task("a", job("x"), true);
    trigger.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(sessions(), 0u);
    EXPECT_TRUE(gpu_keys().empty());
    EXPECT_TRUE(events_of(kPlugin, "start").empty());
    EXPECT_EQ(run->gpu->holder(), "trainer");
}

// A worker that ignores the shutdown line keeps the GPU only for the bounded
// wait; the gate is free once its process is gone, never before. A job
// queued for the gate takes it at the moment it is freed and looks then.
TEST_F(Sessions, IgnoredShutdownIsKilledThenTheGateFreed) {
    write_control({{kPlugin, {{"shutdown", {{"fail", "ignore_shutdown"}}}, {"job", {{"stderr", {"serving"}}}}}}});
    ASSERT_TRUE(task("a", job("x"), true));
    const pid_t pid = static_cast<pid_t>(run->pids->snapshot().at(0));
    std::optional<bool> running_at_handover;
    std::thread next([&] {
        if (auto g = vx::app::acquire_gpu_gate(run->gpu, "next")) running_at_handover = vx::testing::running(pid);
    });
    EXPECT_TRUE(vx::testing::wait_until([&] { return run->gpu->waiting() == 1; }));
    const auto t0 = std::chrono::steady_clock::now();
    drain_sessions(*run);
    const auto took = std::chrono::steady_clock::now() - t0;
    next.join();
    EXPECT_GE(took, 1400ms);
    EXPECT_LT(took, vx::testing::scaled(5000ms));
    EXPECT_EQ(running_at_handover, false);
    EXPECT_FALSE(run->gpu->holder());
    EXPECT_FALSE(fs::exists(fmt::format("/proc/{}", pid)));
    EXPECT_TRUE(events_of(kPlugin, "exit").empty());  // it never left by itself
    EXPECT_TRUE(vx::app::service_dir_entries(*run->services).empty());
}

TEST_F(Sessions, ProgressComesFromTheStderrLog) {
    write_control({{kPlugin, {{"job", {{"stderr", {"step 3/4", "\xFF odd byte", "", "45%"}}, {"delay_ms", 400}}}}}});
    ASSERT_TRUE(task("echo", job("x")));
    auto seen = node.progress();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], (std::pair<std::string, std::optional<float>>{"step 3/4", 0.75f}));
    EXPECT_EQ(seen[1].first, "\uFFFD odd byte");
    EXPECT_EQ(seen[2], (std::pair<std::string, std::optional<float>>{"45%", 0.45f}));
}

TEST_F(Sessions, StartFailures) {
    run->workers["ghost"] = WorkerSpec{home.root() / "no-such-worker", {}, {}};
    auto r = task("ghost", job("x"), true);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), ::testing::StartsWith("启动 ghost worker 失败: "));
    EXPECT_THAT(r.error(), ::testing::EndsWith("（" + (home.root() / "no-such-worker").string() + "）"));
    EXPECT_EQ(sessions(), 0u);
    EXPECT_FALSE(run->gpu->holder());  // the gate taken for the start is given back
    EXPECT_TRUE(vx::app::service_dir_entries(*run->services).empty());
}

TEST_F(Sessions, FreeGpuForTrainingDrainsEverything) {
    ASSERT_TRUE(task("a", job("x"), true));
    ASSERT_TRUE(task("c", job("y")));
    free_gpu_for_training(*run);  // no speech plugin loaded: the unload result does not matter
    EXPECT_EQ(sessions(), 0u);
    EXPECT_TRUE(gpu_keys().empty());
    EXPECT_FALSE(run->gpu->holder());
    EXPECT_EQ(events_of(kPlugin, "exit").size(), 2u);
}

}  // namespace
