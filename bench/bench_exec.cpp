// The executor's own cost per node: runs with bodies that do nothing (run
// inline, as the runner says they return at once), as a 1,000-node chain
// (one node per layer) and as one wide layer of 1,000 nodes, with the cache
// off, with every node a cache hit, and the chain with an empty cache (every
// node computed and stored); the cold chain once more with its bodies on pool
// threads (one hop a node). Beside them, in the same run, a bare loop doing a
// cold run's file work: per node one cache look-up that misses, one temp file
// written and renamed, two event-log appends; per run the graph and the
// result (the bytes the executor writes) each written through a temp file,
// flushed, renamed and the folder flushed, as the run keeps them across a
// crash. Counter "csw/node": context switches of the process per node. Run with --benchmark_repetitions=9
// --benchmark_enable_random_interleaving=true: the reporter prints the
// medians' ratios against the bare loop (goals: cold <= 1.5, cached <= 1.2).
#include "ratio_reporter.h"
#include "vx/exec/executor.h"
#include "vx/file.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using vx::records::Graph;
using vx::records::GraphNode;
using vx::records::NodeType;
using vx::records::Port;
using vx::records::PortType;

struct Echo : vx::exec::NodeRunner {
    bool inline_work = true;
    vx::exec::NodeOutcome dispatch(const NodeType&, const vx::Json& inputs, const vx::exec::NodeContext&) override {
        return vx::Json{{"out", inputs.value("n", 0)}};
    }
    bool runs_inline(const NodeType&) const override { return inline_work; }
};

long context_switches() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_nvcsw + u.ru_nivcsw;
}

// Context switches per node over the timed loop.
struct SwitchCount {
    benchmark::State& state;
    int nodes;
    long at_start = context_switches();
    ~SwitchCount() {
        state.counters["csw/node"] =
            double(context_switches() - at_start) / double(std::max<int64_t>(1, state.iterations() * nodes));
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
    explicit Setup(bool use_cache, bool inline_work = true) {
        root = fs::temp_directory_path() / ("vx-bench-exec-" + std::to_string(::getpid()));
        fs::remove_all(root);
        options.root = root;
        auto echo = std::make_shared<Echo>();
        echo->inline_work = inline_work;
        options.runner = echo;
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
    SwitchCount count{state, n};
    for (auto _ : state) {
        auto outcome = vx::exec::execute_run(s.options, "run" + std::to_string(runs++ % 4), g, cancel);
        benchmark::DoNotOptimize(outcome);
        if (outcome.status != vx::records::RunStatus::succeeded) state.SkipWithError("run failed");
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void chain_cold(benchmark::State& state, bool inline_work) {
    const int n = static_cast<int>(state.range(0));
    Setup s(true, inline_work);
    auto g = make_graph(n, true);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    int runs = 0;
    SwitchCount count{state, n};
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

// `bytes` at `path` through a temp file, flushed and renamed, then the folder flushed.
void write_durably(const fs::path& path, const std::string& bytes) {
    const fs::path tmp = path.string() + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!::write(fd, bytes.data(), bytes.size());
    ::fsync(fd);
    ::close(fd);
    std::rename(tmp.c_str(), path.c_str());
    const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dir);
    ::close(dir);
}

// A cold run's file work written out by hand, in a run folder of its own.
void BM_BareWriteLoop(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Setup s(true);
    const fs::path cache = s.root / "_cache";
    // The graph and result files of one cold run of the chain, written again as they are.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    vx::exec::execute_run(s.options, "warm", make_graph(n, true), cancel);
    const std::string graph = vx::read_file(s.root / "warm" / "graph.json").value_or("");
    const std::string result = vx::read_file(s.root / "warm" / "result.json").value_or("");
    SwitchCount count{state, n};
    int runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(cache);
        const fs::path run = s.root / ("run" + std::to_string(runs++ % 4));
        fs::create_directories(run);
        fs::create_directories(cache);
        state.ResumeTiming();
        write_durably(run / "graph.json", graph);
        const int log = ::open((run / "events.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        for (int i = 0; i < n; ++i) {
            const std::string name = fmt::format("{:016x}.json", 0x9e3779b97f4a7c15ull * unsigned(i + 1));
            const fs::path entry = cache / name;
            if (int fd = ::open(entry.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) ::close(fd);
            const std::string line = fmt::format(R"({{"node_id":"n{}","kind":"node_started"}})"
                                                 "\n",
                                                 i);
            (void)!::write(log, line.data(), line.size());
            const fs::path tmp = cache / (name + ".tmp");
            const std::string body = fmt::format(R"({{"out":{}}})", i);
            if (int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); fd >= 0) {
                (void)!::write(fd, body.data(), body.size());
                ::close(fd);
                std::rename(tmp.c_str(), entry.c_str());
            }
            (void)!::write(log, line.data(), line.size());
        }
        write_durably(run / "result.json", result);
        ::close(log);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_ChainColdCache(benchmark::State& state) { chain_cold(state, true); }
void BM_ChainColdPool(benchmark::State& state) { chain_cold(state, false); }
void BM_ChainRun(benchmark::State& state) { run_graph(state, true, false); }
void BM_ChainAllCached(benchmark::State& state) { run_graph(state, true, true); }
void BM_WideLayerRun(benchmark::State& state) { run_graph(state, false, false); }
void BM_WideLayerAllCached(benchmark::State& state) { run_graph(state, false, true); }

BENCHMARK(BM_BareWriteLoop)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ChainRun)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChainAllCached)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChainColdCache)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ChainColdPool)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WideLayerRun)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WideLayerAllCached)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const std::string bare = "BM_BareWriteLoop/1000/iterations:3";
    bench::RatioReporter reporter({{"BM_ChainColdCache/1000/iterations:3", bare},
                                   {"BM_ChainColdPool/1000/iterations:3", bare},
                                   {"BM_ChainAllCached/1000", bare},
                                   {"BM_ChainRun/1000", bare}},
                                  {"csw/node"});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
