// Whole runs through execute_run on real run folders, with node bodies that
// exist only in this test: layer order, the node cache across runs, partial
// re-runs after a parameter change, attempts, time-outs, cancellation, the
// GPU permit, run plans, and the ways a run fails before or while it runs.
#include "vx/exec/exec_messages.h"
#include "vx/exec/executor.h"
#include "vx/graph/graph_messages.h"
#include "vx/record.h"
#include "vx/testing/test_home.h"
#include "vx/testing/wait.h"

#include "recording_sink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vx::Json;
using vx::exec::NodeContext;
using vx::exec::NodeOutcome;
using vx::records::Edge;
using vx::records::Graph;
using vx::records::GraphNode;
using vx::records::NodeDevice;
using vx::records::NodeStatus;
using vx::records::NodeType;
using vx::records::Port;
using vx::records::PortType;
using vx::records::RunEvent;
using vx::records::RunOutcome;
using vx::records::RunStatus;

using Body = std::function<NodeOutcome(const Json& inputs, const NodeContext& ctx)>;

// Runs node bodies by node-type key and counts the calls per type key and
// "label" input (the tests give every node a distinct label param).
struct TestRunner : vx::exec::NodeRunner {
    std::map<std::string, Body> bodies;
    // Guards calls, since nodes of one layer are dispatched from several threads. The bodies are
    // set up before a run and only read during it.
    std::mutex mu;
    std::vector<std::string> calls;  // labels, in call order
    NodeOutcome dispatch(const NodeType& type, const Json& inputs, const NodeContext& ctx) override {
        {
            std::lock_guard lock(mu);
            // Inputs without a label are recorded under the type key.
            calls.push_back(inputs.value("label", type.key));
        }
        // Runs outside the lock, so that bodies which block or wait for each other can overlap.
        return bodies.at(type.key)(inputs, ctx);
    }
    // Also empties the list, so the next check sees only the calls made after this one.
    std::vector<std::string> taken() {
        std::lock_guard lock(mu);
        return std::exchange(calls, {});
    }
};

// Types are cacheable unless a test turns it off. The "T_" title and the "L_" label of a port make
// it visible in error texts which of name, title and label was used.
NodeType type(std::string key, std::vector<Port> in, std::vector<Port> out, bool is_output = false) {
    NodeType t;
    t.key = std::move(key);
    t.title = "T_" + t.key;
    t.cacheable = true;
    t.inputs = std::move(in);
    t.outputs = std::move(out);
    t.is_output = is_output;
    return t;
}

Port port(std::string name, bool required = true) { return Port{name, "L_" + name, PortType::text, required}; }

GraphNode node(std::string id, std::string type_key, Json params = Json::object()) {
    GraphNode n;
    n.id = id;
    n.type = std::move(type_key);
    // The label is an input and so part of the cache key: two nodes of one type with equal text do
    // not share an entry. Params given by the test come after it and could replace it.
    n.params.insert_or_assign("label", id);
    for (const auto& [k, v] : params.items()) n.params.insert_or_assign(k, v);
    return n;
}

// Each edge leaves from the port "out", the one output port name the fixture's types use.
Edge edge(std::string from, std::string to, std::string to_port = "in") {
    return Edge{std::move(from), "out", std::move(to), std::move(to_port)};
}

// Blocks until the node is asked to stop; false when `limit` passes first.
bool stop_within(std::stop_token stop, std::chrono::milliseconds limit) {
    std::mutex mu;
    std::condition_variable_any woken;
    std::unique_lock lock(mu);
    // The predicate stays false, so only a stop request or the limit ends the wait. The token
    // wakes it at once, without polling.
    woken.wait_for(lock, stop, limit, [] { return false; });
    return stop.stop_requested();
}

// Text nodes: "src" makes its "text" param, "join" joins its inputs a and b,
// "pass" passes "in" on with its "mark" param appended, "show" and "show2"
// (inputs a, b) are output nodes.
struct Fixture {
    vx::testing::TestHome home;
    std::shared_ptr<TestRunner> runner = std::make_shared<TestRunner>();
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    vx::exec::ExecutorOptions options;

    Fixture() {
        options.root = home.root() / "flow";
        options.runner = runner;
        options.sink = sink;
        // Long enough for a stopped body to return on a loaded machine, so that the tests do not
        // see it abandoned.
        options.timings.stop_grace = 2s;
        options.node_types = {
            type("src", {}, {port("out")}),
            type("pass", {port("in")}, {port("out")}),
            type("join", {port("a"), port("b", false)}, {port("out")}),
            type("show", {port("in")}, {port("out")}, true),
            type("show2", {port("a", false), port("b", false)}, {}, true),
        };
        // A missing or non-text input reads as empty, so optional inputs need no special case in
        // the bodies.
        auto text = [](const Json& in, const char* key) {
            return in.contains(key) && in[key].is_string() ? in[key].get<std::string>() : std::string();
        };
        runner->bodies["src"] = [=](const Json& in, const NodeContext&) -> NodeOutcome {
            return Json{{"out", text(in, "text")}};
        };
        runner->bodies["pass"] = [=](const Json& in, const NodeContext&) -> NodeOutcome {
            return Json{{"out", text(in, "in") + text(in, "mark")}};
        };
        runner->bodies["join"] = [=](const Json& in, const NodeContext&) -> NodeOutcome {
            return Json{{"out", text(in, "a") + "+" + text(in, "b")}};
        };
        // Copies the body as it is now; a later change to "pass" does not reach "show".
        runner->bodies["show"] = runner->bodies["pass"];
        runner->bodies["show2"] = [](const Json&, const NodeContext&) -> NodeOutcome { return Json::object(); };
    }

    RunOutcome run(const Graph& g, std::string id = "run1", vx::exec::CancelFlag cancel = nullptr) {
        // A test that does not cancel gets a fresh flag, so a cancel in one run cannot leak into
        // the next.
        if (!cancel) cancel = std::make_shared<std::atomic<bool>>(false);
        // Runs with different ids share the fixture's root and with it the node cache, which the
        // cache tests rely on.
        return vx::exec::execute_run(options, id, g, cancel);
    }
    std::vector<RunEvent> journal(std::string id = "run1") {
        return vx::exec::read_event_log(options.root / id / "events.jsonl");
    }
    RunOutcome result_file(std::string id = "run1") {
        return *vx::from_json_text<RunOutcome>(vx::testing::read_file(options.root / id / "result.json"));
    }
};

// a -> b, a -> c, (b, c) -> d -> e (output): layers [a] [b c] [d] [e].
Graph five_nodes(std::string a_text = "x", std::string c_mark = "") {
    Graph g;
    // With "x" and no mark, b and c both give "x", d gives "x+x" and e passes it on. A mark "m" on
    // c changes d to "x+xm" and leaves b alone.
    g.nodes = {node("a", "src", {{"text", a_text}}), node("b", "pass"), node("c", "pass", {{"mark", c_mark}}),
               node("d", "join"), node("e", "show")};
    g.edges = {edge("a", "b"), edge("a", "c"), edge("b", "d", "a"), edge("c", "d", "b"), edge("d", "e")};
    return g;
}

const vx::records::NodeResult* result_of(const RunOutcome& o, std::string_view id) {
    for (const auto& r : o.nodes)
        if (r.node_id == id) return &r;
    // Null is an expected answer: it shows that the run holds no result for a node it did not
    // reach.
    return nullptr;
}

// An empty node id picks the events of the run itself.
std::vector<std::string> kinds_of(const std::vector<RunEvent>& events, std::string_view node_id) {
    std::vector<std::string> out;
    for (const auto& e : events)
        if (e.node_id == node_id) out.push_back(e.kind + ":" + e.message);
    return out;
}

TEST(Executor, RunsFiveNodesInLayerOrderAndWritesTheRunFolder) {
    Fixture f;
    auto outcome = f.run(five_nodes());
    EXPECT_EQ(outcome.status, RunStatus::succeeded);
    EXPECT_FALSE(outcome.error);
    ASSERT_EQ(outcome.nodes.size(), 5u);
    EXPECT_EQ(result_of(outcome, "e")->outputs.get("out")->get<std::string>(), "x+x");

    auto calls = f.runner->taken();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0], "a");
    // b and c share a layer and run at the same time, so only their place between a and d is
    // fixed, not their order.
    EXPECT_THAT(std::vector<std::string>(calls.begin() + 1, calls.begin() + 3), testing::UnorderedElementsAre("b", "c"));
    EXPECT_EQ(calls[3], "d");
    EXPECT_EQ(calls[4], "e");

    // Run folder: graph.json (pretty), events.jsonl ending in run_finished, result.json.
    auto graph_text = vx::testing::read_file(f.options.root / "run1" / "graph.json");
    EXPECT_TRUE(graph_text.starts_with("{\n  \"nodes\": [")) << graph_text;
    auto events = f.journal();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, "run_finished");
    EXPECT_EQ(events.back().message, "工作流执行完成");
    EXPECT_EQ(kinds_of(events, "a"), (std::vector<std::string>{"node_started:第 1/1 次尝试", "node_succeeded:完成"}));
    // Reading result.json back must give the outcome that execute_run returned, field by field.
    EXPECT_EQ(f.result_file(), outcome);
    // The sink receives as many events as the journal holds, the closing one included.
    EXPECT_EQ(f.sink->events.size(), events.size());
}

TEST(Executor, SecondRunHitsTheCacheAndAParamChangeRerunsOnlyDescendants) {
    Fixture f;
    ASSERT_EQ(f.run(five_nodes()).status, RunStatus::succeeded);
    // Drops the calls of the first run, so that the check below sees only the second.
    f.runner->taken();

    auto again = f.run(five_nodes(), "run2");
    EXPECT_EQ(again.status, RunStatus::succeeded);
    EXPECT_TRUE(f.runner->taken().empty());
    for (const auto& r : again.nodes) {
        EXPECT_EQ(r.status, NodeStatus::cached) << r.node_id;
        EXPECT_TRUE(r.cached);
        // A cache hit is no attempt, which is also why its journal has no node_started event.
        EXPECT_EQ(r.attempts, 0u);
        EXPECT_EQ(kinds_of(f.journal("run2"), r.node_id), std::vector<std::string>{"node_succeeded:命中缓存"});
    }
    EXPECT_EQ(result_of(again, "e")->outputs.get("out")->get<std::string>(), "x+x");

    // c changes: c, d and e run again, a and b come from the cache.
    auto changed = f.run(five_nodes("x", "changed"), "run3");
    // The mark turns c's output from "x" into "xchanged", so d gets a new input b and e a new
    // input in. Changed inputs give new keys; no dependency tracking is needed for it.
    EXPECT_THAT(f.runner->taken(), testing::UnorderedElementsAre("c", "d", "e"));
    EXPECT_EQ(result_of(changed, "a")->status, NodeStatus::cached);
    EXPECT_EQ(result_of(changed, "b")->status, NodeStatus::cached);
    EXPECT_EQ(result_of(changed, "c")->status, NodeStatus::succeeded);

    // refresh: every node runs, and the entries are rewritten.
    f.options.refresh = true;
    f.run(five_nodes(), "run4");
    // The entries of the first run exist, so five calls show that they were not read.
    EXPECT_EQ(f.runner->taken().size(), 5u);
    // Cache off: nothing read.
    f.options.refresh = false;
    f.options.use_cache = false;
    f.run(five_nodes(), "run5");
    EXPECT_EQ(f.runner->taken().size(), 5u);
}

TEST(Executor, FailsTwiceThenSucceedsOnTheThirdAttempt) {
    Fixture f;
    // The second run uses the same inputs with another body. With the cache on, the "ok" of the
    // first run would be taken and the failing body would not be called.
    f.options.use_cache = false;
    std::atomic<int> tries{0};
    f.runner->bodies["src"] = [&](const Json&, const NodeContext&) -> NodeOutcome {
        // The counter reaches 1 and 2 on the failed tries and 3 on the good one.
        if (++tries < 3) return std::unexpected(std::string("worker busy"));
        return Json{{"out", "ok"}};
    };
    Graph g;
    g.nodes = {node("a", "src"), node("e", "show")};
    // Retries come on top of the first attempt, so 2 allows three attempts.
    g.nodes[0].retries = 2;
    g.edges = {edge("a", "e")};
    auto outcome = f.run(g);
    EXPECT_EQ(outcome.status, RunStatus::succeeded);
    EXPECT_EQ(result_of(outcome, "a")->attempts, 3u);
    EXPECT_EQ(kinds_of(f.journal(), "a"),
              (std::vector<std::string>{"node_started:第 1/3 次尝试", "node_started:第 2/3 次尝试",
                                        "node_started:第 3/3 次尝试", "node_succeeded:完成"}));

    // Always failing with retries 1: two attempts, the last text as error.
    f.runner->bodies["src"] = [&](const Json&, const NodeContext&) -> NodeOutcome {
        return std::unexpected(std::string("模型加载失败"));
    };
    g.nodes[0].retries = 1;
    auto failed = f.run(g, "run2");
    EXPECT_EQ(failed.status, RunStatus::failed);
    // The error of the failed node becomes that of the run.
    EXPECT_EQ(failed.error, "模型加载失败");
    EXPECT_EQ(result_of(failed, "a")->attempts, 2u);
    // node_failed is written once, after the last attempt; a failed attempt with retries left
    // shows only as the next node_started.
    EXPECT_EQ(kinds_of(f.journal("run2"), "a").back(), "node_failed:模型加载失败");
    EXPECT_FALSE(result_of(failed, "e")) << "nothing of a later layer runs";
    EXPECT_TRUE(kinds_of(f.journal("run2"), "e").empty());
}

TEST(Executor, TimeOutStopsTheAttemptBeforeTheNextOne) {
    Fixture f;
    // running counts the bodies now inside, most the highest such count, and stopped those that
    // left because of a stop request.
    std::atomic<int> running{0}, most{0}, stopped{0};
    f.runner->bodies["src"] = [&](const Json&, const NodeContext& ctx) -> NodeOutcome {
        int now = ++running;
        most = std::max(most.load(), now);
        if (stop_within(ctx.stop, 5s)) ++stopped;
        --running;
        // The body returns a good output after its stop, and the attempt must still fail as timed
        // out.
        return Json{{"out", "late"}};
    };
    Graph g;
    g.nodes = {node("a", "src"), node("e", "show")};
    g.nodes[0].timeout_ms = 150;
    g.nodes[0].retries = 1;
    g.edges = {edge("a", "e")};
    auto start = std::chrono::steady_clock::now();
    auto outcome = f.run(g);
    // Two attempts of 150 ms take about 300 ms. If the stops were not delivered, each body would
    // wait 5 s, or the 2 s grace would pass twice, and the bound would be missed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, vx::testing::scaled(3s));
    EXPECT_EQ(outcome.status, RunStatus::failed);
    const auto* a = result_of(outcome, "a");
    EXPECT_EQ(a->error, "超时（150ms）");
    EXPECT_EQ(a->attempts, 2u);
    EXPECT_EQ(stopped.load(), 2) << "each attempt was asked to stop";
    EXPECT_EQ(most.load(), 1) << "the second attempt began after the first returned";
}

TEST(Executor, CancelDuringALongNodeEndsTheRunCancelled) {
    Fixture f;
    std::atomic<bool> started{false};
    f.runner->bodies["src"] = [&](const Json&, const NodeContext& ctx) -> NodeOutcome {
        started = true;
        stop_within(ctx.stop, 30s);
        return std::unexpected(std::string("interrupted"));
    };
    Graph g;
    g.nodes = {node("a", "src"), node("e", "show")};
    // Retries are left on purpose: the single attempt checked below shows that a cancelled node is
    // not tried again.
    g.nodes[0].retries = 3;
    g.edges = {edge("a", "e")};
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::thread canceller([&] {
        // Waits until the body is inside, so that the cancel hits a running attempt and not the
        // check before it.
        vx::testing::wait_until([&] { return started.load(); });
        // Uses request_cancel rather than a bare store, because the body waits on its stop token
        // alone and would otherwise sit out its 30 s.
        vx::exec::request_cancel(cancel);
    });
    auto outcome = f.run(g, "run1", cancel);
    canceller.join();
    EXPECT_EQ(outcome.status, RunStatus::cancelled);
    EXPECT_EQ(outcome.error, "已取消");
    const auto* a = result_of(outcome, "a");
    // The body reports "interrupted", but a failure during a cancel is recorded as cancelled.
    EXPECT_EQ(a->status, NodeStatus::cancelled);
    EXPECT_EQ(a->attempts, 1u);
    EXPECT_EQ(kinds_of(f.journal(), "a").back(), "node_skipped:已取消");
    EXPECT_FALSE(result_of(outcome, "e"));
    auto saved = f.result_file();
    EXPECT_EQ(saved.status, RunStatus::cancelled);
    EXPECT_EQ(f.journal().back().message, "工作流已取消");

    // Set before the run: every node of the first layer is skipped at once.
    auto early = f.run(five_nodes(), "run2", cancel);
    EXPECT_EQ(early.status, RunStatus::cancelled);
    // The first layer of this graph is a alone, and the later layers leave no results.
    ASSERT_EQ(early.nodes.size(), 1u);
    EXPECT_EQ(early.nodes[0].attempts, 0u);
    // A node cancelled before its first attempt carries only the status; the text is in its event.
    EXPECT_FALSE(early.nodes[0].error);
    EXPECT_EQ(kinds_of(f.journal("run2"), "a"), std::vector<std::string>{"node_skipped:已取消"});
}

// Only the work the runner does not run inline leaves the calling thread: the
// look-ups, the events and inline work stay on it, retries included.
TEST(Executor, InlineWorkStaysOnTheCallingThreadAndOtherWorkGoesToThePool) {
    struct Placed : TestRunner {
        // Taken when the object is built, which happens on the test thread, the one that calls
        // execute_run.
        std::thread::id caller = std::this_thread::get_id();
        std::map<std::string, bool> on_caller;  // label -> ran on the calling thread
        // Only "pass" goes to the pool, so the graph below changes from the calling thread to the
        // pool and back.
        bool runs_inline(const NodeType& type) const override { return type.key != "pass"; }
    };
    Fixture f;
    auto placed = std::make_shared<Placed>();
    placed->bodies = f.runner->bodies;
    std::atomic<int> tries{0};
    // Each wrapper owns a copy of the original body, taken before the map entry is overwritten;
    // otherwise it would call itself.
    for (const char* key : {"src", "pass", "show"})
        placed->bodies[key] = [&, body = placed->bodies[key]](const Json& in, const NodeContext& ctx) -> NodeOutcome {
            {
                std::lock_guard lock(placed->mu);
                // An attempt overwrites the entry of the one before, so for a the map shows where
                // the retry ran.
                placed->on_caller[in["label"].get<std::string>()] = std::this_thread::get_id() == placed->caller;
            }
            // Only a fails, and only once, which uses up its single retry.
            if (in["label"] == "a" && ++tries < 2) return std::unexpected(std::string("once more"));
            return body(in, ctx);
        };
    f.options.runner = placed;
    Graph g;
    g.nodes = {node("a", "src", {{"text", "t"}}), node("b", "pass"), node("e", "show")};
    g.nodes[0].retries = 1;
    g.edges = {edge("a", "b"), edge("b", "e")};
    auto outcome = f.run(g);
    ASSERT_EQ(outcome.status, RunStatus::succeeded);
    EXPECT_EQ(result_of(outcome, "a")->attempts, 2u);
    EXPECT_EQ(result_of(outcome, "e")->outputs.get("out")->get<std::string>(), "t");
    EXPECT_EQ(placed->on_caller, (std::map<std::string, bool>{{"a", true}, {"b", false}, {"e", true}}));
}

TEST(Executor, GpuNodesOfARunTakeTurnsWhileCpuNodesRunAlongside) {
    Fixture f;
    auto gpu = type("gpu", {}, {port("out")});
    gpu.device = NodeDevice::gpu;
    // Without the cache each node has to enter its body, which the meeting below depends on.
    gpu.cacheable = false;
    auto cpu = gpu;
    cpu.key = "cpu";
    cpu.device = NodeDevice::cpu;
    f.options.node_types.push_back(gpu);
    f.options.node_types.push_back(cpu);
    f.options.node_types.push_back(type("show3", {port("a"), port("b"), port("c"), port("d")}, {}, true));

    // The bodies wait for each other instead of sleeping: each CPU node (c1,
    // and g3 by its own device) until a GPU body is inside; the first GPU
    // body until both CPU nodes have seen it and the other GPU node has
    // reached the permit (its node_started comes just before it waits), then
    // for a short window in which an unguarded second GPU body would enter.
    std::atomic<int> gpu_inside{0}, most_gpu{0}, cpu_saw_gpu{0};
    auto started = [&](const std::string& id) {
        // The sink's own mutex is needed because other threads add events while this looks through
        // them.
        std::lock_guard lock(f.sink->mu);
        return std::ranges::any_of(f.sink->events,
                                   [&](const RunEvent& e) { return e.node_id == id && e.kind == "node_started"; });
    };
    Body meet = [&](const Json& in, const NodeContext&) -> NodeOutcome {
        const std::string label = in["label"].get<std::string>();
        // g3 has the GPU type but is set to the CPU below, so it must not need the permit; it
        // would find the permit held and the count would stay at 1.
        if (label == "c1" || label == "g3") {
            if (vx::testing::wait_until([&] { return gpu_inside > 0; })) ++cpu_saw_gpu;
            return Json{{"out", "done"}};
        }
        const int now = ++gpu_inside;
        // Raises the maximum without a lock: a failed exchange reloads most, and the loop ends
        // once the stored value is at least now. A separate load and store could lose a higher
        // count.
        for (int most = most_gpu; most < now && !most_gpu.compare_exchange_weak(most, now);) {
        }
        // For the GPU body that enters second these conditions already hold, so it does not wait
        // for the first one again.
        vx::testing::wait_until([&] { return cpu_saw_gpu == 2 && started(label == "g1" ? "g2" : "g1"); });
        // Usually runs its full 100 ms, since success here means that two GPU bodies are inside
        // together; most_gpu would then be 2.
        vx::testing::wait_until([&] { return gpu_inside > 1; }, 100ms);
        --gpu_inside;
        return Json{{"out", "done"}};
    };
    f.runner->bodies["gpu"] = meet;
    f.runner->bodies["cpu"] = meet;
    f.runner->bodies["show3"] = [](const Json&, const NodeContext&) -> NodeOutcome { return Json::object(); };

    Graph g;
    g.nodes = {node("g1", "gpu"), node("g2", "gpu"), node("c1", "cpu"), node("g3", "gpu"), node("z", "show3")};
    g.nodes[3].device = NodeDevice::cpu;  // its own device wins over the type's
    g.edges = {edge("g1", "z", "a"), edge("g2", "z", "b"), edge("c1", "z", "c"), edge("g3", "z", "d")};
    ASSERT_EQ(f.run(g).status, RunStatus::succeeded);

    // The count is taken on entry, so even a brief overlap would be kept.
    EXPECT_EQ(most_gpu.load(), 1) << "g1 and g2 took turns";
    EXPECT_EQ(cpu_saw_gpu.load(), 2) << "c1 and g3 ran while a GPU node did";
}

TEST(Executor, PlansSkipNodesThatLeadNowhereOrLieOutsideTheTargets) {
    Fixture f;
    Graph g = five_nodes();
    // Nothing leads from this node to the output node e, so the plan leaves it out.
    g.nodes.push_back(node("lonely", "src"));
    auto outcome = f.run(g);
    EXPECT_EQ(outcome.status, RunStatus::succeeded);
    EXPECT_EQ(result_of(outcome, "lonely")->status, NodeStatus::skipped);
    // A pruned node still gets a result and one event that gives the reason, so a reader of the
    // journal can account for each node.
    EXPECT_EQ(kinds_of(f.journal(), "lonely"), std::vector<std::string>{"node_skipped:未通向输出节点，已剪枝"});

    // With b as the target only a and b are in range; c, d and e are skipped with a different
    // reason from that of pruning.
    f.options = vx::exec::set_run_targets(f.options, std::vector<std::string>{"b"});
    auto to_b = f.run(g, "run2");
    EXPECT_EQ(to_b.status, RunStatus::succeeded);
    // The entry comes from the first run: choosing targets does not change a node's inputs or its
    // key.
    EXPECT_EQ(result_of(to_b, "b")->status, NodeStatus::cached);
    EXPECT_EQ(kinds_of(f.journal("run2"), "e"), std::vector<std::string>{"node_skipped:不在「跑到这里」范围内，已跳过"});
    // An empty list means no targets at all, so the run is not limited to nothing.
    EXPECT_FALSE(vx::exec::set_run_targets(f.options, std::vector<std::string>{}).targets);
}

TEST(Executor, RunsThatCannotGoOn) {
    Fixture f;
    // A cycle: graph.json written, nothing runs, only run_finished.
    Graph cycle;
    cycle.nodes = {node("a", "pass"), node("b", "pass")};
    cycle.edges = {edge("a", "b"), edge("b", "a")};
    auto c = f.run(cycle, "cycle");
    EXPECT_EQ(c.status, RunStatus::failed);
    EXPECT_EQ(c.error, vx::graph::msg::kGraphHasCycle);
    // The cycle is found before any node begins, so there are no node results to report.
    EXPECT_TRUE(c.nodes.empty());
    EXPECT_TRUE(fs::exists(f.options.root / "cycle" / "graph.json"));
    ASSERT_EQ(f.journal("cycle").size(), 1u);
    EXPECT_EQ(f.journal("cycle")[0].kind, "run_finished");

    // Unknown type in layer [a, b]: b fails, nothing later runs.
    Graph unknown;
    unknown.nodes = {node("a", "src"), node("b", "nope:x"), node("c", "pass"), node("e", "show2")};
    // The layers are [a b], [c] and [e], so c would have been ready if a had been allowed to
    // finish the layer.
    unknown.edges = {edge("a", "c"), edge("b", "e", "a"), edge("c", "e", "b")};
    auto u = f.run(unknown, "unknown");
    EXPECT_EQ(u.status, RunStatus::failed);
    ASSERT_TRUE(result_of(u, "b"));
    EXPECT_EQ(result_of(u, "b")->error, "未知节点类型：nope:x");
    EXPECT_FALSE(result_of(u, "a")) << "started before b, then dropped";
    EXPECT_FALSE(result_of(u, "c"));
    EXPECT_FALSE(result_of(u, "e"));
    EXPECT_EQ(u.nodes.size(), 1u);

    // A required output left blank fails the attempt; 0 counts as produced.
    f.runner->bodies["src"] = [](const Json& in, const NodeContext&) -> NodeOutcome {
        // The blank text mixes a space, a tab and U+3000, so it is caught only if the check
        // decodes UTF-8 and knows wide spaces.
        return Json{{"out", in["label"] == "a" ? Json(" \t\u3000") : Json(0)}};
    };
    Graph blank;
    blank.nodes = {node("a", "src"), node("z", "src"), node("e", "join")};
    // No type here is an output type, and the nodes still run: pruning needs an output node to
    // lead to.
    blank.edges = {edge("a", "e", "a"), edge("z", "e", "b")};
    auto b = f.run(blank, "blank");
    // The message names the title of the type and the label of the port, not their keys.
    EXPECT_EQ(result_of(b, "a")->error, "「T_src」没有产出「L_out」，请检查上游/worker 是否正常返回");
    // z shares the layer with a and keeps its success although a failed.
    EXPECT_EQ(result_of(b, "z")->status, NodeStatus::succeeded);

    // A body that throws ends its task abnormally.
    f.runner->bodies["src"] = [](const Json&, const NodeContext&) -> NodeOutcome {
        throw std::runtime_error("boom");
    };
    Graph one;
    // This a has the same inputs as the one above, whose failed attempt stored nothing, so the
    // throwing body is reached.
    one.nodes = {node("a", "src"), node("e", "show")};
    one.edges = {edge("a", "e")};
    auto t = f.run(one, "throws");
    EXPECT_EQ(t.status, RunStatus::failed);
    EXPECT_EQ(t.error, "节点任务崩溃：boom");
    // The crash is reported by one result without a node id, not by a failed result of a, and it
    // is not retried.
    EXPECT_EQ(t.nodes.size(), 1u);
    EXPECT_TRUE(t.nodes[0].node_id.empty());
    // The run-level events show the order: the crash text first, then the closing event that ends
    // each journal.
    EXPECT_EQ(kinds_of(f.journal("throws"), ""),
              (std::vector<std::string>{"run_failed:节点任务崩溃：boom", "run_finished:工作流执行失败"}));
}

TEST(CollectNodeInputs, WiresOverrideParamsAndMissingUpstreamFails) {
    auto join = type("join", {port("a"), port("b", false)}, {port("out")});
    Graph g;
    // Both ports also have a param, so the result shows for each whether the wire or the param
    // won.
    g.nodes = {node("u", "src"), node("n", "join", {{"a", "param"}, {"b", "kept"}})};
    g.edges = {Edge{"u", "out", "n", "a"}};
    auto n = g.nodes[1];

    vx::OrderedMap<Json> wired{{"out", "wired"}}, other{{"other", 1}};
    // The stored outputs are held by pointer, so wired and other must live as long as the map is
    // used.
    vx::exec::StoredOutputs stored{{"u", &wired}};
    auto in = vx::exec::collect_node_inputs(vx::exec::incoming_edges(g), n, join, stored);
    ASSERT_TRUE(in);
    // The wired value takes the place of the param without moving the key, and b, which has no
    // wire, keeps its param.
    EXPECT_EQ(vx::json::write(*in), R"({"label":"n","a":"wired","b":"kept"})");

    // Nothing is stored for u, so the text names the node and the label of the port that waits for
    // it.
    EXPECT_EQ(vx::exec::collect_node_inputs(vx::exec::incoming_edges(g), n, join, {}).error(), "上游节点 u 尚未产出「L_a」");
    // Now u has outputs but none named "out", and since port a is required, the error names the
    // absent port instead.
    stored["u"] = &other;
    EXPECT_EQ(vx::exec::collect_node_inputs(vx::exec::incoming_edges(g), n, join, stored).error(), "上游节点 u 缺少输出端口 out");

    // Optional port wired to a missing output: left out, the param stays.
    g.edges = {Edge{"u", "out", "n", "b"}};
    in = vx::exec::collect_node_inputs(vx::exec::incoming_edges(g), n, join, stored);
    ASSERT_TRUE(in);
    // The wire yields nothing, so the value from the params is not overwritten.
    EXPECT_EQ((*in)["b"], "kept");
    // ...but an upstream node without outputs fails even an optional port.
    EXPECT_FALSE(vx::exec::collect_node_inputs(vx::exec::incoming_edges(g), n, join, {}));
}

}  // namespace
