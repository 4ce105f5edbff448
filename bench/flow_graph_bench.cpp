// Time per node of what a run does to a graph before executing it: card
// expansion (normalisation), validation against the built-in catalogue and
// execution order plus run planning, on a 2,000-node graph of image pipelines.
#include "vx/catalog/builtin_node_types.h"
#include "vx/graph/expand.h"
#include "vx/graph/normalize.h"
#include "vx/graph/run_plan.h"
#include "vx/graph/validate.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

namespace {

using vx::records::Edge;
using vx::records::Graph;
using vx::records::GraphNode;

GraphNode make_node(std::string id, std::string type, vx::OrderedMap<vx::Json> params = {}) {
    GraphNode n;
    n.id = std::move(id);
    n.type = std::move(type);
    n.params = std::move(params);
    return n;
}

// Groups of five nodes: an image and a prompt feed an image-to-image card,
// whose picture is upscaled and previewed. Every card becomes four nodes.
Graph pipelines(size_t node_count) {
    Graph g;
    for (size_t i = 0; i < node_count / 5; ++i) {
        const auto id = [i](const char* part) { return fmt::format("{}{}", part, i); };
        g.nodes.push_back(make_node(id("img"), "core:image", {{"path", vx::Json("in.png")}}));
        g.nodes.push_back(make_node(id("txt"), "prompt:text.optimize", {{"text", vx::Json("一只猫")}}));
        g.nodes.push_back(make_node(id("card"), "flux:image.i2i", {{"strength", vx::Json(0.5)}}));
        g.nodes.push_back(make_node(id("up"), "image:image.upscale"));
        g.nodes.push_back(make_node(id("view"), "core:preview"));
        g.edges.push_back(Edge{id("img"), "image", id("card"), "image"});
        g.edges.push_back(Edge{id("txt"), "text", id("card"), "prompt"});
        g.edges.push_back(Edge{id("card"), "image", id("up"), "image"});
        g.edges.push_back(Edge{id("up"), "image", id("view"), "value"});
    }
    return g;
}

constexpr size_t kNodes = 2000;

// Wall time per node: every benchmark here runs with UseRealTime, which the
// rate counters follow (by CPU time a busy machine would look fast).
void per_node(benchmark::State& state, size_t nodes) {
    state.counters["per_node"] =
        benchmark::Counter(static_cast<double>(nodes), benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}

void BM_Expand(benchmark::State& state) {
    const auto graph = pipelines(kNodes);
    for (auto _ : state) {
        auto g = graph;
        vx::graph::normalize_graph(g);
        benchmark::DoNotOptimize(g.nodes.data());
    }
    per_node(state, kNodes);
}
BENCHMARK(BM_Expand)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Validate(benchmark::State& state) {
    auto g = pipelines(kNodes);
    vx::graph::normalize_graph(g);
    const auto types = vx::catalog::builtin_node_types();
    const vx::graph::NodeTypeList source(types);
    for (auto _ : state) benchmark::DoNotOptimize(vx::graph::validate_graph(g, source));
    per_node(state, g.nodes.size());
}
BENCHMARK(BM_Validate)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_OrderAndPlan(benchmark::State& state) {
    auto g = pipelines(kNodes);
    vx::graph::normalize_graph(g);
    const auto types = vx::catalog::builtin_node_types();
    const vx::graph::NodeTypeList source(types);
    for (auto _ : state) {
        benchmark::DoNotOptimize(vx::graph::topo_layers(g));
        benchmark::DoNotOptimize(vx::graph::nodes_to_run(g, source, std::nullopt));
    }
    per_node(state, g.nodes.size());
}
BENCHMARK(BM_OrderAndPlan)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The whole preparation of a run: expand, validate, order, plan.
void BM_Prepare(benchmark::State& state) {
    const auto graph = pipelines(kNodes);
    const auto types = vx::catalog::builtin_node_types();
    const vx::graph::NodeTypeList source(types);
    for (auto _ : state) {
        auto g = graph;
        vx::graph::normalize_graph(g);
        benchmark::DoNotOptimize(vx::graph::validate_graph(g, source));
        benchmark::DoNotOptimize(vx::graph::topo_layers(g));
        benchmark::DoNotOptimize(vx::graph::nodes_to_run(g, source, std::nullopt));
    }
    per_node(state, kNodes);
}
BENCHMARK(BM_Prepare)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
