// The executor's own cost per node: runs with bodies that do nothing, as a
// 1,000-node chain (one node per layer) and as one wide layer of 1,000
// nodes, with the cache off, with every node a cache hit, and the chain with
// an empty cache (every node computed and stored).
#include "vx/exec/executor.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using vx::records::Graph;
using vx::records::GraphNode;
using vx::records::NodeType;
using vx::records::Port;
using vx::records::PortType;

struct Echo : vx::exec::NodeRunner {
    vx::exec::NodeOutcome dispatch(const NodeType&, const vx::Json& inputs, const vx::exec::NodeContext&) override {
        return vx::Json{{"out", inputs.value("n", 0)}};
    }
};

NodeType make_type(std::string key, bool with_input, bool is_output) {
    NodeType t;
    t.key = std::move(key);
    t.cacheable = true;
    if (with_input) t.inputs = {Port{"in", "in", PortType::any, false}};
    t.outputs = {Port{"out", "out", PortType::any, true}};
    t.is_output = is_output;
    return t;
}

GraphNode make_node(int i, const char* type) {
    GraphNode n;
    n.id = "n" + std::to_string(i);
    n.type = type;
    n.params.insert_or_assign("n", i);
    return n;
}

// chain: n0 -> n1 -> ... -> n(N-1) (output). wide: N output nodes, no edges.
Graph make_graph(int n, bool chain) {
    Graph g;
    for (int i = 0; i < n; ++i) {
        bool last = i == n - 1;
        g.nodes.push_back(make_node(i, chain ? (last ? "sink" : "step") : "sink"));
        if (chain && i > 0) g.edges.push_back({"n" + std::to_string(i - 1), "out", "n" + std::to_string(i), "in"});
    }
    return g;
}

struct Setup {
    fs::path root;
    vx::exec::ExecutorOptions options;
    explicit Setup(bool use_cache) {
        root = fs::temp_directory_path() / ("vx-bench-exec-" + std::to_string(::getpid()));
        fs::remove_all(root);
        options.root = root;
        options.runner = std::make_shared<Echo>();
        options.node_types = {make_type("step", true, false), make_type("sink", true, true)};
        options.use_cache = use_cache;
    }
    ~Setup() { fs::remove_all(root); }
};

void run_graph(benchmark::State& state, bool chain, bool cached) {
    const int n = static_cast<int>(state.range(0));
    Setup s(cached);
    auto g = make_graph(n, chain);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    if (cached) vx::exec::execute_run(s.options, "warm", g, cancel);
    int runs = 0;
    for (auto _ : state) {
        auto outcome = vx::exec::execute_run(s.options, "run" + std::to_string(runs++ % 4), g, cancel);
        benchmark::DoNotOptimize(outcome);
        if (outcome.status != vx::records::RunStatus::succeeded) state.SkipWithError("run failed");
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_ChainColdCache(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Setup s(true);
    auto g = make_graph(n, true);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    int runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(s.root / "_cache");
        state.ResumeTiming();
        auto outcome = vx::exec::execute_run(s.options, "run" + std::to_string(runs++ % 4), g, cancel);
        benchmark::DoNotOptimize(outcome);
        if (outcome.status != vx::records::RunStatus::succeeded) state.SkipWithError("run failed");
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_ChainRun(benchmark::State& state) { run_graph(state, true, false); }
void BM_ChainAllCached(benchmark::State& state) { run_graph(state, true, true); }
void BM_WideLayerRun(benchmark::State& state) { run_graph(state, false, false); }
void BM_WideLayerAllCached(benchmark::State& state) { run_graph(state, false, true); }

BENCHMARK(BM_ChainRun)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChainAllCached)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChainColdCache)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_WideLayerRun)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WideLayerAllCached)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
