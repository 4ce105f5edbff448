// Agent runs through the real dispatcher and run sessions in a temporary
// home: the progress reader on planted run folders, the request store with a
// moved clock, the status of every kind of run, the submission rules, and
// the queue tools. A node body of the test's own stands in for the image
// loader; it can hold its run so that later runs wait in the queue.
#include "vx/dispatch/dispatch.h"
#include "vx/file.h"
#include "vx/dispatch/invoke.h"
#include "vx/events/events.h"
#include "vx/flow/queue/queue_commands.h"
#include "vx/flow/queue/run_queue.h"
#include "vx/flow/run/run_files.h"
#include "vx/flow/workers/node_dispatch.h"
#include "vx/flow/workers/run_context.h"
#include "vx/kernel/kernel.h"
#include "vx/mcp/tools/agent_runs.h"
#include "vx/mcp/tools/dispatcher.h"
#include "vx/paths.h"
#include "vx/shell/output_dirs.h"
#include "vx/templates/builtin_templates.h"
#include "vx/testing/test_home.h"
#include "vx/testing/wait.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

using namespace vx::mcp;
using namespace vx::mcp::tools;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vx::testing::read_file;
using vx::testing::write_file;

namespace {

std::atomic<bool> g_hold{false};

vx::Json parse(std::string_view text) { return vx::json::parse(text).value(); }

// One source and one preview; the source's body is the test's.
vx::Json two_nodes() {
    return parse(R"({"nodes":[{"id":"img","type":"core:image","params":{}},
                              {"id":"out","type":"core:preview","params":{}}],
                     "edges":[{"from":"img","from_port":"image","to":"out","to_port":"value"}]})");
}

// A graph whose node needs a model this home does not have.
vx::Json needs_a_model() {
    return parse(R"({"nodes":[{"id":"a","type":"core:audio","params":{"path":"/x.wav"}},
                              {"id":"t","type":"transcribe:audio.transcribe","params":{}}],
                     "edges":[{"from":"a","from_port":"audio","to":"t","to_port":"audio"}]})");
}

struct AgentRuns : ::testing::Test {
    vx::testing::TestHome home;
    vx::kernel::Kernel kernel;
    vx::ManualClock clock;
    McpState server;
    ToolCallLog log;

    void SetUp() override {
        vx::paths::testing::reset();
        ASSERT_TRUE(kernel.init());
        vx::app::restart_dispatcher(kernel);
        server.token = "tok";
        server.runs->clock = &clock;
        g_hold = false;
        vx::app::flow::override_node_type(
            "core:image", [](vx::app::flow::RunContext& run, const vx::records::NodeType&, const vx::Json&,
                             const vx::exec::NodeContext& ctx) -> vx::exec::NodeOutcome {
                while (g_hold && !ctx.cancelled()) std::this_thread::sleep_for(5ms);
                ctx.report("drawing", 0.5f);
                auto path = vx::app::flow::node_artifact_path(run, "img", "png");
                if (!path) return std::unexpected(path.error());
                write_file(*path, "PNG");
                return vx::Json{{"image", path->string()}};
            });
    }
    void TearDown() override {
        g_hold = false;
        (void)call("vexlume_clear_queue", vx::Json::object());
        EXPECT_TRUE(vx::app::wait_background_idle(vx::testing::work_limit()));
        vx::app::flow::clear_node_type_override("core:image");
        vx::app::stop_dispatcher();
        vx::paths::testing::reset();
    }

    // The tool's value, or its failure text as a JSON string.
    vx::Json call(std::string_view tool, const vx::Json& args) {
        ToolContext context{log, false, &server};
        auto r = handle_tools_call({{"name", tool}, {"arguments", args}}, context);
        if (!r) return r.error();
        return parse((*r)["content"][0]["text"].get<std::string>());
    }
    vx::Json submit(vx::Json args) {
        if (!args.contains("graph")) args["graph"] = two_nodes();
        return call("vexlume_run_graph", args);
    }
    vx::Json status(std::string_view id) { return call("vexlume_run_status", {{"execution_id", id}}); }
    // Polls the status until the state is `state`.
    vx::Json await_state(std::string_view id, std::string_view state) {
        vx::Json s;
        EXPECT_TRUE(vx::testing::wait_until([&] { return (s = status(id))["state"] == state; })) << s.dump();
        return s;
    }
    std::size_t pending() {
        return call("vexlume_list_queue", vx::Json::object())["pending"].size();
    }
};

}  // namespace

TEST_F(AgentRuns, ProgressFromPlantedRunFolders) {
    const fs::path dir = vx::app::flow_output_dir() / "p1";
    auto event = [](std::string_view kind, std::string_view node, std::string_view type, std::string progress = "") {
        return fmt::format(R"({{"tMs":1,"executionId":"p1","nodeId":"{}","nodeType":"{}","kind":"{}","message":""{}}})",
                           node, type, kind, progress.empty() ? "" : ",\"progress\":" + progress) + "\n";
    };
    const std::string four = R"({"nodes":[{"id":"a","type":"t"},{"id":"b","type":"t"},{"id":"c","type":"t"},{"id":"d","type":"t"}]})";
    struct Case {
        std::string name, graph, events;
        RunProgress expected;
    };
    const std::string run_started = R"({"tMs":1,"executionId":"p1","nodeId":"","nodeType":"","kind":"run_started","message":""})" "\n";
    for (const auto& c : std::vector<Case>{
             {"two of four finished, the third at 0.5", four,
              event("node_started", "a", "x") + event("node_succeeded", "a", "x") + event("node_started", "b", "x") +
                  event("node_skipped", "b", "x") + event("node_started", "c", "latent:latent.sample") +
                  event("node_log", "c", "latent:latent.sample", "0.5") + R"({"tMs":1,"kind":"node_log")" "\n",
              {0.625, "sample", "c", "正在跑 sample（3/4）"}},
             {"a repeated start restarts the node; one end removes both", four,
              event("node_started", "a", "core:image", "0.75") + event("node_started", "a", "core:image") +
                  event("node_succeeded", "a", "core:image"),
              {0.25, std::nullopt, std::nullopt, "已完成 1/4 个节点"}},
             {"a repeated start reads 0 again", four,
              event("node_started", "a", "h3:video.av.t2v", "0.75") + event("node_started", "a", "h3:video.av.t2v"),
              {0.0, "t2v", "a", "正在跑 t2v（1/4）"}},
             {"values outside 0..1 are clamped", four,
              event("node_started", "a", "core:image") + event("node_log", "a", "core:image", "7"),
              {0.25, "image", "a", "正在跑 image（1/4）"}},
             {"below 0 counts as 0; a progress of a finished node is ignored", four,
              event("node_started", "a", "x") + event("node_succeeded", "a", "x") + event("node_log", "a", "x", "1") +
                  event("node_started", "b", "x.") + event("node_log", "b", "x.", "-3"),
              {0.25, "", "b", "正在跑 （2/4）"}},
             {"only run_started", four, run_started, {0.0, std::nullopt, std::nullopt, "已完成 0/4 个节点"}},
             {"more finished nodes than the graph holds", R"({"nodes":[{"id":"a","type":"t"}]})",
              event("node_succeeded", "a", "t") + event("node_failed", "z", "t"),
              {1.0, std::nullopt, std::nullopt, "已完成 2/1 个节点"}},
             {"no graph", "", event("node_succeeded", "a", "t"), {}},
             {"no events", four, "", {}},
         }) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        if (!c.graph.empty()) write_file(dir / "graph.json", c.graph);
        write_file(dir / "events.jsonl", c.events);
        EXPECT_EQ(read_run_progress("p1"), c.expected) << c.name;
    }
    EXPECT_EQ(read_run_progress("nothing"), RunProgress{});
}

TEST_F(AgentRuns, RequestStoreExpiryGraceAndFile) {
    const fs::path file = request_store_path();
    // No key: no file.
    const auto fresh = store_request_id(*server.runs, std::nullopt, false);
    EXPECT_EQ(fresh.execution_id.size(), 36u);
    EXPECT_FALSE(fs::exists(file));

    // An invalid file is replaced by one holding only the new entry.
    write_file(file, "{nope");
    const auto first = store_request_id(*server.runs, "k", false);
    EXPECT_FALSE(first.existing);
    const std::uint64_t now = vx::records::unix_millis(clock.system_now());
    EXPECT_EQ(read_file(file), fmt::format(R"({{"k":{{"executionId":"{}","ms":{}}}}})", first.execution_id, now));
    for (const auto& e : fs::directory_iterator(file.parent_path()))
        EXPECT_FALSE(vx::is_unique_sibling_name(e.path().filename().string())) << e.path();

    // Within the grace period the key answers its run, even with no run anywhere.
    clock.advance(119'999ms);
    EXPECT_EQ(find_request_id(*server.runs, "k"), first.execution_id);
    EXPECT_TRUE(store_request_id(*server.runs, "k", false).existing);
    // Past it, without a folder, the key is free again.
    clock.advance(1ms);
    EXPECT_EQ(find_request_id(*server.runs, "k"), std::nullopt);
    const auto second = store_request_id(*server.runs, "k", false);
    EXPECT_FALSE(second.existing);
    EXPECT_NE(second.execution_id, first.execution_id);

    // Expiry at the next write: 86,400,000 ms old goes, 86,399,999 stays; the future counts as age 0.
    const std::uint64_t t = vx::records::unix_millis(clock.system_now());
    fs::create_directories(vx::app::flow_output_dir() / "kept");
    write_file(file, fmt::format(R"({{"old":{{"executionId":"kept","ms":{}}},"edge":{{"executionId":"kept","ms":{}}},)"
                                 R"("future":{{"executionId":"gone","ms":{}}}}})",
                                 t - 86'400'000, t - 86'399'999, t + 50'000));
    EXPECT_EQ(find_request_id(*server.runs, "old"), "kept") << "the look-up drops nothing";
    EXPECT_EQ(find_request_id(*server.runs, "future"), "gone");
    (void)store_request_id(*server.runs, "new", false);
    const auto store = load_request_store();
    EXPECT_FALSE(store.contains("old"));
    EXPECT_TRUE(store.contains("edge"));
    EXPECT_TRUE(store.contains("future"));
    EXPECT_TRUE(store.contains("new"));
}

TEST_F(AgentRuns, StatusOfUnknownQueuedAndFinishedRuns) {
    EXPECT_EQ(vx::json::write(status("never")),
              R"({"taskId":"never","execution_id":"never","state":"unknown","detail":null,"progress":null,)"
              R"("currentNode":null,"currentNodeId":null,"message":null,"queuePosition":null,"error":null,)"
              R"("result":null,"artifacts":[]})");
    EXPECT_EQ(call("vexlume_run_status", vx::Json::object()), "缺少参数 execution_id");

    // One run holds the queue; two agent runs wait, then a manual run goes ahead of them.
    g_hold = true;
    const std::string current = submit({})["execution_id"];
    await_state(current, "running");
    // Each run reaches the queue from its own task: one at a time keeps their order.
    const std::string a = submit({{"refresh", true}})["execution_id"];
    ASSERT_TRUE(vx::testing::wait_until([&] { return pending() == 1; }));
    const std::string b = submit({})["execution_id"];
    ASSERT_TRUE(vx::testing::wait_until([&] { return pending() == 2; }));
    vx::Json sa = status(a);
    EXPECT_EQ(sa["state"], "pending");
    EXPECT_EQ(sa["queuePosition"], 0);
    // The message counts the running run too.
    EXPECT_EQ(sa["message"], "排队中，前面还有 1 个任务");
    EXPECT_EQ(status(b)["message"], "排队中，前面还有 2 个任务");
    // The taskId the submitting tools answer names the same run.
    EXPECT_EQ(call("vexlume_run_status", {{"taskId", b}})["queuePosition"], 1);
    std::thread manual([&] {
        (void)vx::app::invoke("flow_run", {{"graph", two_nodes()}, {"executionId", "manual"}});
    });
    ASSERT_TRUE(vx::testing::wait_until([&] { return pending() == 3; }));
    EXPECT_EQ(status("manual")["queuePosition"], 0);
    EXPECT_EQ(status(a)["queuePosition"], 1);
    EXPECT_EQ(status(b)["queuePosition"], 2);

    // A waiting run cancelled; a finished one with its outcome, progress and link.
    EXPECT_EQ(vx::json::write(call("vexlume_cancel_run", {{"execution_id", b}})),
              fmt::format(R"({{"execution_id":"{}","cancelled":true}})", b));
    const vx::Json cancelled = await_state(b, "cancelled");
    EXPECT_EQ(cancelled["message"], "已取消");
    EXPECT_TRUE(cancelled["error"].is_null());
    g_hold = false;
    manual.join();
    const vx::Json done = await_state(a, "done");
    EXPECT_EQ(done["message"], "完成");
    EXPECT_EQ(done["result"]["status"], "succeeded");
    EXPECT_EQ(done["progress"], 1.0);
    ASSERT_EQ(done["artifacts"].size(), 1u);
    const vx::Json& art = done["artifacts"][0];
    EXPECT_EQ(art["kind"], "image");
    EXPECT_EQ(art["bytes"], 3);
    EXPECT_TRUE(fs::path(art["path"].get<std::string>()).parent_path() == vx::app::flow_tmp_dir() / a / "artifacts");
    EXPECT_TRUE(art["url"].is_null()) << "no server is bound in this process";

    // The queue tools on an idle queue (a run leaves it just after its result is
    // written); cancel of finished and unknown ids still answers.
    EXPECT_TRUE(vx::testing::wait_until([&] {
        return vx::json::write(call("vexlume_list_queue", vx::Json::object())) ==
               R"({"current":null,"pending":[],"manual_limit":32,"mcp_limit":16,"ttl_min":60})";
    }));
    EXPECT_EQ(vx::json::write(call("vexlume_clear_queue", vx::Json::object())), R"({"cleared":0})");
    for (const std::string& id : {a, std::string("nope")})
        EXPECT_EQ(call("vexlume_cancel_run", {{"execution_id", id}})["cancelled"], true);
}

// The window's flow page hears of an agent run by its start and its end on
// "flow://event", as of its own runs; the run's node events stay in its
// events.jsonl. A run that never started (cancelled while waiting, refused)
// sends nothing.
TEST_F(AgentRuns, TheWindowHearsAnAgentRunStartAndEnd) {
    std::mutex mu;
    std::vector<vx::records::RunEvent> heard;
    const uint64_t listener = vx::app::events().listen([&](const vx::app::Event& e) {
        if (e.name != vx::app::kRunEventName) return;
        auto event = vx::from_json_value<vx::records::RunEvent>(e.payload);
        ASSERT_TRUE(event.has_value());
        std::lock_guard lock(mu);
        heard.push_back(*event);
    });
    auto heard_of = [&](const std::string& id) {
        std::lock_guard lock(mu);
        std::vector<std::string> out;
        for (const auto& e : heard)
            if (e.execution_id == id) out.push_back(e.kind + " " + e.message + (e.node_id.empty() ? "" : " " + e.node_id));
        return out;
    };

    g_hold = true;
    const std::string done = submit({})["execution_id"];
    await_state(done, "running");
    const std::string waiting = submit({})["execution_id"];
    ASSERT_TRUE(vx::testing::wait_until([&] { return pending() == 1; }));
    (void)call("vexlume_cancel_run", {{"execution_id", waiting}});
    await_state(waiting, "cancelled");
    g_hold = false;
    await_state(done, "done");
    const std::string refused = submit({{"graph", needs_a_model()}})["execution_id"];
    await_state(refused, "failed");
    ASSERT_TRUE(vx::app::wait_background_idle(vx::testing::work_limit()));
    vx::app::events().unlisten(listener);

    EXPECT_EQ(heard_of(done), (std::vector<std::string>{"run_started 开始运行", "run_finished 工作流执行完成"}));
    EXPECT_TRUE(heard_of(waiting).empty());
    EXPECT_TRUE(heard_of(refused).empty());
    EXPECT_NE(read_file(vx::app::flow_tmp_dir() / done / "events.jsonl").find("node_succeeded"), std::string::npos);
}

TEST_F(AgentRuns, RefusedAndInterruptedRunsAcrossARestart) {
    const vx::Json submitted = submit({{"graph", needs_a_model()}});
    ASSERT_TRUE(submitted.is_object()) << submitted.dump();
    const std::string id = submitted["execution_id"];
    const vx::Json refused = await_state(id, "failed");
    EXPECT_EQ(refused["detail"], "failed_to_start");
    EXPECT_EQ(refused["message"], "提交失败，看图校验或模型是否就绪");
    const std::string text = refused["error"]["message"];
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(server.runs->start_failures.at(id), text);
    ASSERT_TRUE(vx::app::wait_background_idle(vx::testing::work_limit()));

    // A new process: nothing in memory, the same answer from status.json.
    server.runs = std::make_shared<AgentRunState>();
    vx::app::restart_dispatcher(kernel);
    EXPECT_EQ(status(id), refused);

    // A run left waiting or running by a stopped process.
    vx::app::save_run_state_file(vx::app::flow_tmp_dir() / "left", {"running", "MCP 运行", 1, std::nullopt});
    const vx::Json left = status("left");
    EXPECT_EQ(left["state"], "failed");
    EXPECT_EQ(left["detail"], "interrupted");
    EXPECT_EQ(left["message"], "已中断，请重新提交");
    EXPECT_EQ(left["error"]["message"], "服务重启或崩溃，这次运行已中断，产物可能不完整：请换新 execution_id 重新提交");
    // A broken result.json fails the call.
    write_file(vx::app::flow_tmp_dir() / "left" / "result.json", "{");
    EXPECT_TRUE(status("left").is_string());
}

// A run writes its status file once it is queued and its result before it
// leaves the queue; status reads that span either moment answer the run as
// waiting, running or ended, never as one a stopped program left behind.
// Readers poll each run from its submission to its end.
TEST_F(AgentRuns, ARunReadAsItStartsOrEndsIsNeverInterrupted) {
    std::set<std::string> seen;
    for (int round = 0; round < 150; ++round) {
        const vx::Json submitted = submit({{"refresh", true}});
        ASSERT_TRUE(submitted.is_object()) << submitted.dump();
        const std::string id = submitted["execution_id"];
        std::mutex mu;
        std::vector<std::thread> readers;
        for (int r = 0; r < 6; ++r)
            readers.emplace_back([&] {
                (void)vx::testing::wait_until([&] {
                    const vx::Json s = status(id);
                    std::lock_guard lock(mu);
                    seen.insert(s["state"].get<std::string>() + "/" + s["detail"].dump());
                    return s["state"] == "done" || s["state"] == "failed";
                });
            });
        for (auto& t : readers) t.join();
        ASSERT_EQ(status(id)["state"], "done");
    }
    for (const std::string& s : seen)
        EXPECT_THAT(s, ::testing::AnyOf("unknown/null", "pending/null", "running/null", "done/null"));
}

TEST_F(AgentRuns, SubmissionRules) {
    // Request ids: 128 characters pass, 129 are refused, blanks count as none.
    const std::string long_id(127, 'x');
    const vx::Json ok = submit({{"requestId", "图" + long_id}});
    EXPECT_EQ(ok["requestId"], "图" + long_id) << ok.dump();
    EXPECT_EQ(submit({{"requestId", "图x" + long_id}}),
              "requestId 太长（上限 128 字符）：换一个短一点的稳定标识，比如任务名+日期");
    const vx::Json blank = submit({{"requestId", "   "}, {"label", "  "}});
    EXPECT_FALSE(blank.contains("requestId"));
    EXPECT_EQ(vx::json::write(blank),
              fmt::format(R"({{"taskId":"{0}","execution_id":"{0}","state":"queued","pollIntervalMs":1500,)"
                          R"("statusTool":"vexlume_run_status","message":"已提交。每 1–2 秒调用 )"
                          R"(vexlume_run_status(execution_id) 直到 state=done，再从 artifacts[].url 下载"}})",
                          blank["execution_id"].get<std::string>()));
    EXPECT_FALSE(load_request_store().contains("   "));

    // The same key twice: one run; the second reply is its status, marked.
    g_hold = true;
    const vx::Json first = submit({{"requestId", " job "}, {"label", "x"}, {"refresh", true}});
    const vx::Json again = submit({{"requestId", "job"}});
    EXPECT_EQ(again["execution_id"], first["execution_id"]);
    EXPECT_EQ(again["deduplicated"], true);
    EXPECT_EQ(again["requestId"], "job");
    EXPECT_THAT(again["message"].get<std::string>(),
                ::testing::EndsWith("（同一 requestId 已提交过，未重复建任务；确实要再跑一次请换 requestId）"));
    const std::string job = first["execution_id"];
    // The session writes status.json once the run is queued.
    std::optional<vx::app::RunStateFile> queued;
    ASSERT_TRUE(vx::testing::wait_until(
        [&] { return (queued = vx::app::read_run_state_file(vx::app::flow_tmp_dir() / job)).has_value(); }));
    EXPECT_EQ(queued->label, "MCP · x");
    g_hold = false;
    await_state(job, "done");
    const vx::Json done_again = submit({{"requestId", "job"}});
    EXPECT_EQ(done_again["state"], "done");
    EXPECT_EQ(done_again["deduplicated"], true);
    EXPECT_EQ(done_again["message"], "完成（同一 requestId 已提交过，未重复建任务；确实要再跑一次请换 requestId）");

    // A failed run under a key is run again with a new id.
    const vx::Json failing = submit({{"requestId", "bad"}, {"graph", needs_a_model()}});
    await_state(failing["execution_id"].get<std::string>(), "failed");
    const vx::Json retried = submit({{"requestId", "bad"}});
    EXPECT_EQ(retried["retriedFrom"], failing["execution_id"]);
    EXPECT_EQ(retried["message"],
              "上次运行失败/已取消，已按同一 requestId 重新提交。每 1–2 秒调用 vexlume_run_status(execution_id) 直到 state=done");
    EXPECT_EQ(load_request_store().find("bad")->second.execution_id, retried["execution_id"]);

    // Graph errors come back with the validator's messages.
    const vx::Json invalid = submit({{"graph", parse(R"({"nodes":[{"id":"a","type":"core:nope"}],"edges":[]})")}});
    EXPECT_THAT(invalid.get<std::string>(), ::testing::StartsWith("图校验未通过："));
    EXPECT_THAT(submit({{"graph", 5}}).get<std::string>(), ::testing::StartsWith("graph 解析失败: "));
}

TEST_F(AgentRuns, TheAgentLaneHoldsSixteen) {
    g_hold = true;
    const std::string current = submit({})["execution_id"];
    await_state(current, "running");
    for (int i = 0; i < 16; ++i) submit({});
    ASSERT_TRUE(vx::testing::wait_until([&] { return pending() == 16; }));
    EXPECT_EQ(submit({{"requestId", "17th"}}),
              "MCP 待跑队列已满（上限 16 条，另有 1 条正在跑）。等前面跑完再提交。建议稍后重试；已有任务用 "
              "vexlume_run_status 收完再提");
    EXPECT_FALSE(load_request_store().contains("17th"));
    EXPECT_EQ(call("vexlume_clear_queue", vx::Json::object())["cleared"], 16);
}

TEST_F(AgentRuns, TemplatesAndTheirParams) {
    const auto templates = vx::templates::builtin_flow_templates();
    ASSERT_FALSE(templates.empty());
    const auto& t = templates.front();
    const vx::records::Graph base = vx::templates::template_to_graph(t);
    ASSERT_FALSE(base.nodes.empty());
    const std::string node = base.nodes.front().id;

    auto graph = template_graph({{"template", t.id}, {"params", {{node, {{"prompt", "猫"}}}}}});
    ASSERT_TRUE(graph) << graph.error();
    vx::records::Graph expected = base;
    expected.nodes.front().params.insert_or_assign("prompt", "猫");
    EXPECT_EQ(*graph, expected);
    EXPECT_EQ(template_graph({{"template", t.id}, {"params", vx::Json::array({1})}}), base);
    EXPECT_EQ(template_graph({{"template", t.id}, {"params", {{node, 3}}}}).error(), fmt::format("params.{} 必须是对象", node));
    EXPECT_THAT(template_graph({{"template", t.id}, {"params", {{"zz", vx::Json::object()}}}}).error(),
                ::testing::StartsWith(fmt::format("模板「{}」里没有节点「zz」，可用：{}", t.id, node)));
    EXPECT_EQ(template_graph(vx::Json::object()).error(), "缺少参数 template");
    std::string ids;
    for (const auto& e : templates) ids += (ids.empty() ? "" : "、") + e.id;
    EXPECT_EQ(template_graph({{"template", "nope"}}).error(),
              fmt::format("没有模板「nope」，可用：{}（完整清单见 vexlume_list_templates）", ids));
}

// Every path-taking parameter of the catalogue is confined for a remote
// caller (with remote admin every path passes), and its queue view and
// cancels reach only the agent lane.
TEST_F(AgentRuns, RemoteCallersReachOnlyTheirOwnPathsAndRuns) {
    McpState state;
    install_tools(state, kernel);
    const fs::path inside = vx::app::output_dir() / "in.png";
    write_file(inside, "PNG");
    auto remote_call = [&](std::string_view tool, const vx::Json& args) {
        const RpcContext rpc{true, log, state.tools_call, state.remote_reach, &state};
        auto r = run_tools_call({{"name", tool}, {"arguments", args}}, rpc);
        return r ? std::string("ok") : r.error();
    };
    auto graph = [](std::string_view key, std::string_view value) {
        vx::Json g = two_nodes();
        g["nodes"][0]["params"][std::string(key)] = value;
        return g;
    };
    // A graph of one node of the given type with one parameter.
    auto node = [](std::string_view type, std::string_view key, std::string_view value) {
        return vx::Json{{"nodes", {{{"id", "n"}, {"type", type}, {"params", {{key, value}}}}}}, {"edges", vx::Json::array()}};
    };
    // The window user's run waits behind an agent's: a remote caller sees only the agent's and cannot cancel the user's.
    g_hold = true;
    const std::string agent = submit({})["execution_id"];
    await_state(agent, "running");
    vx::app::RunQueue& queue = *vx::app::managed_state()->get<vx::app::RunQueue>();
    ASSERT_TRUE(vx::app::queue_enqueue(queue, {"user-run", "用户运行", 1, "pending"}, false));
    auto remote_json = [&](std::string_view tool, const vx::Json& args) {
        ToolContext context{log, true, &state};
        auto r = handle_tools_call({{"name", tool}, {"arguments", args}}, context);
        if (!r) return vx::Json(r.error());
        return parse((*r)["content"][0]["text"].get<std::string>());
    };
    const vx::Json seen = remote_json("vexlume_list_queue", vx::Json::object());
    EXPECT_EQ(seen["current"]["execution_id"], agent);
    EXPECT_EQ(seen["pending"], vx::Json::array());
    EXPECT_EQ(call("vexlume_list_queue", vx::Json::object())["pending"][0]["execution_id"], "user-run");
    EXPECT_EQ(remote_json("vexlume_cancel_run", {{"execution_id", "user-run"}}),
              "远端调用只能取消智能体提交的运行：user-run 是本机用户的运行");
    EXPECT_TRUE(vx::app::queue_holds(queue, "user-run"));
    EXPECT_TRUE(vx::app::queue_cancel(queue, "user-run"));
    g_hold = false;
    await_state(agent, "done");

    const std::string refused = "远端调用的路径必须在输出目录或工作路径内，且不在程序自己的文件夹里：";
    EXPECT_EQ(remote_call("vexlume_run_graph", {{"graph", graph("path", "/etc/hosts")}}), refused + "/etc/hosts");
    EXPECT_EQ(remote_call("vexlume_run_graph", {{"graph", graph("note", "/etc/hosts")}}), refused + "/etc/hosts")
        << "an undeclared param goes into worker jobs as it stands";
    EXPECT_EQ(remote_call("vexlume_run_graph", {{"graph", graph("path", inside.string())}}), "ok");
    struct Case {
        const char* type;
        const char* key;
        std::string value;
        std::string refusal;  // empty: the path rule lets it through
    };
    for (const Case& c : std::vector<Case>{
             {"latent:latent.inpaint", "mask", "/etc/passwd", refused + "/etc/passwd"},
             {"mask:mask.invert", "mask", "/etc/m.png", refused + "/etc/m.png"},
             {"train:dataset.frames", "out_dir", "/tmp/elsewhere", refused + "/tmp/elsewhere"},
             {"train:dataset.frames", "video", "/etc/x.mp4", refused + "/etc/x.mp4"},
             {"train:dataset.voice", "out_dir", " /tmp/v ", refused + "/tmp/v"},
             {"train:lora.train", "out_path", "/tmp/w.safetensors", refused + "/tmp/w.safetensors"},
             {"train:lora.train", "dataset", "/etc", refused + "/etc"},
             {"h3:video.av.i2v", "lora", "/etc/l.safetensors", refused + "/etc/l.safetensors"},
             {"h3:video.av.i2v", "lora", "../../../l.safetensors", refused + "../../../l.safetensors"},
             {"ltx2:video.t2v", "loras", "a.safetensors, /etc/b.safetensors", refused + "/etc/b.safetensors"},
             {"ltx2:ltx.decode", "latents", "/etc/bundle", refused + "/etc/bundle"},
             {"train:dataset.frames", "out_dir", (vx::app::output_dir() / "ds").string(), ""},
             // A new name is written only in a place of the user's, not one of the data home's the layout does not know.
             {"train:dataset.frames", "out_dir", (home.data_home() / "ds").string(), refused + (home.data_home() / "ds").string()},
             {"train:dataset.frames", "out_dir", "", ""},
             {"h3:video.av.i2v", "lora", "turbo.safetensors", ""},
             {"ltx2:video.t2v", "loras", "a.safetensors, b.safetensors", ""},
             {"prompt:storyboard", "text", "/etc/hosts", ""},  // a text, not a path
         }) {
        const std::string answer = remote_call("vexlume_run_graph", {{"graph", node(c.type, c.key, c.value)}});
        if (c.refusal.empty()) EXPECT_FALSE(answer.starts_with(refused)) << c.type << " " << c.key << ": " << answer;
        else EXPECT_EQ(answer, c.refusal) << c.type << " " << c.key;
    }
    EXPECT_EQ(remote_call("vexlume_clear_queue", vx::Json::object()),
              "远端调用不能使用 vexlume_clear_queue：这个工具会改动本机，需在本机设置 VEXLUME_MCP_REMOTE_ADMIN=1");

    // Remote admin: every path passes, the package export's too.
    ::setenv("VEXLUME_MCP_REMOTE_ADMIN", "1", 1);
    EXPECT_FALSE(remote_call("vexlume_run_graph", {{"graph", node("train:dataset.frames", "out_dir", "/tmp/x")}})
                     .starts_with(refused));
    const std::string exported = remote_call(
        "vexlume_export_package", {{"path", (home.root() / "pkg.vxlflow").string()}, {"name", "n"}, {"graph", two_nodes()}});
    ::unsetenv("VEXLUME_MCP_REMOTE_ADMIN");
    EXPECT_EQ(exported, "ok");

}
