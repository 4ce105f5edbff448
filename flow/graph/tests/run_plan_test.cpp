// Layers of enabled nodes and the set of nodes a run executes, on small
// graphs: diamonds, disconnected parts, cycles, disabled nodes, targets.
#include "vx/graph/run_plan.h"

#include "fixture.h"
#include "vx/graph/graph_messages.h"

#include <gtest/gtest.h>

namespace vx::graph {
namespace {

using namespace fixture;

// A graph from (from, to) pairs; ports do not matter here.
Graph chain(std::vector<GraphNode> nodes, std::vector<std::pair<std::string, std::string>> links) {
    Graph g;
    g.nodes = std::move(nodes);
    // All links share the port names "out" and "in", so two equal pairs make two identical edges,
    // which the double edge case relies on.
    for (auto& [from, to] : links) g.edges.push_back(edge(from, "out", to, "in"));
    return g;
}

TEST(TopoLayers, OrdersLayersByIdNotByListOrder) {
    struct Case {
        std::string name;
        Graph graph;
        Layers layers;
    };
    // A node's layer follows its longest path from a source. In the long-side diamond, d is ready
    // in layer two, but e also waits for c and so lands in layer four. Edges that touch a disabled
    // or unknown node hold nothing back, which puts b beside a. Within a layer ids sort by bytes:
    // "B" is 0x42, "_" 0x5f, "b" 0x62, and the UTF-8 lead byte of "节" is higher still.
    const Case cases[] = {
        {"empty", {}, {}},
        {"no edges", chain({node("b"), node("a"), node("c")}, {}), {{"a", "b", "c"}}},
        {"diamond",
         chain({node("sink"), node("right"), node("left"), node("top")},
               {{"top", "right"}, {"top", "left"}, {"left", "sink"}, {"right", "sink"}}),
         {{"top"}, {"left", "right"}, {"sink"}}},
        {"diamond with a long side",
         chain({node("a"), node("b"), node("c"), node("d"), node("e")},
               {{"a", "b"}, {"b", "c"}, {"c", "e"}, {"a", "d"}, {"d", "e"}}),
         {{"a"}, {"b", "d"}, {"c"}, {"e"}}},
        {"disconnected parts",
         chain({node("z1"), node("z2"), node("a1"), node("a2"), node("m")}, {{"z1", "z2"}, {"a1", "a2"}}),
         {{"a1", "m", "z1"}, {"a2", "z2"}}},
        {"double edge counts twice", chain({node("a"), node("b")}, {{"a", "b"}, {"a", "b"}}), {{"a"}, {"b"}}},
        {"disabled node and edges to nowhere are ignored",
         chain({node("a"), node("d", "src:load", false), node("b")}, {{"a", "d"}, {"d", "b"}, {"ghost", "a"}, {"a", "ghost"}}),
         {{"a", "b"}}},
        {"byte order", chain({node("b"), node("B"), node("节点"), node("_")}, {}), {{"B", "_", "b", "节点"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = topo_layers(c.graph);
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(*got, c.layers);
    }
}

TEST(TopoLayers, CyclesAndSharedIdsFail) {
    // The third graph has a valid start, x, so finding one first layer isn't enough; the nodes
    // left over must be noticed. The last one has no edges at all: two nodes sharing an id are
    // reported with the same cycle error.
    const Graph cases[] = {
        chain({node("a")}, {{"a", "a"}}),
        chain({node("a"), node("b")}, {{"a", "b"}, {"b", "a"}}),
        chain({node("x"), node("a"), node("b"), node("c")}, {{"x", "a"}, {"a", "b"}, {"b", "c"}, {"c", "a"}}),
        chain({node("a"), node("a")}, {}),
    };
    for (const auto& g : cases) {
        auto got = topo_layers(g);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), msg::kGraphHasCycle);
        // The literal pins the wording itself, since the check against the constant would still
        // pass if the constant were changed.
        EXPECT_EQ(got.error(), "图中存在环：工作流必须是 DAG");
    }
}

TEST(NodesToRun, PrunesToWhatTheWantedResultsNeed) {
    const auto catalogue = types();
    const NodeTypeList list(catalogue);
    // The chain is a to b to c, where c is of the output type. Only b can be switched off, so the
    // same shape serves both the full run and the cut one.
    const auto abc = [](bool b_enabled) {
        return chain({node("a"), node("b", "src:load", b_enabled), node("c", "view:preview")}, {{"a", "b"}, {"b", "c"}});
    };
    using Targets = std::optional<std::vector<std::string>>;
    struct Case {
        std::string name;
        Graph graph;
        Targets targets;
        // An absent set and a set of ids are different answers. The table expects no set where no
        // wanted node was found and no node is disabled; once one is disabled, the ids are listed.
        std::optional<NodeIdSet> want;
    };
    // Two steps show in these results: collect what the outputs or targets need by walking
    // upstream, then take out disabled nodes and what depends on them. In the last case both
    // outputs together need p, d, q, v and w; d is off, which blocks q and v, and p stays because
    // w needs it too. Without an output or a known target the first step narrows nothing: with d
    // off, e and f fall away and a and g remain. A cut output still leaves its upstream part, as a
    // does when b is off.
    const Case cases[] = {
        {"empty graph", {}, std::nullopt, std::nullopt},
        {"chain to output", abc(true), std::nullopt, NodeIdSet{"a", "b", "c"}},
        {"disabled middle cuts the output", abc(false), std::nullopt, NodeIdSet{"a"}},
        {"run to here", abc(true), Targets{{"b"}}, NodeIdSet{"a", "b"}},
        {"unknown target, all enabled", abc(true), Targets{{"x"}}, std::nullopt},
        {"empty targets, all enabled", abc(true), Targets{std::vector<std::string>{}}, std::nullopt},
        {"unknown target, one disabled", abc(false), Targets{{"x"}}, NodeIdSet{"a"}},
        {"no output, all enabled", chain({node("a"), node("b")}, {{"a", "b"}}), std::nullopt, std::nullopt},
        {"no output, one disabled",
         chain({node("a"), node("d", "src:load", false), node("e"), node("f"), node("g")},
               {{"a", "d"}, {"d", "e"}, {"e", "f"}}),
         std::nullopt, NodeIdSet{"a", "g"}},
        {"disabled output is no seed",
         chain({node("a"), node("v", "view:preview", false)}, {{"a", "v"}}), std::nullopt, NodeIdSet{"a"}},
        {"side chain is pruned",
         chain({node("a"), node("v", "view:preview"), node("s1"), node("s2")}, {{"a", "v"}, {"s1", "s2"}}),
         std::nullopt, NodeIdSet{"a", "v"}},
        {"unknown type is no output", chain({node("a", "nope:x")}, {}), std::nullopt, std::nullopt},
        {"edge from a non-node is kept",
         chain({node("a"), node("v", "view:preview")}, {{"ghost", "a"}, {"a", "v"}}), std::nullopt,
         NodeIdSet{"ghost", "a", "v"}},
        {"blocked spreads only within the needed set",
         chain({node("p"), node("d", "src:load", false), node("q"), node("v", "view:preview"), node("w", "view:preview")},
               {{"p", "d"}, {"d", "q"}, {"q", "v"}, {"p", "w"}}),
         std::nullopt, NodeIdSet{"p", "w"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The ids come back as a set without order; layering them is the job of topo_layers.
        EXPECT_EQ(nodes_to_run(c.graph, list, c.targets), c.want);
    }
}

}  // namespace
}  // namespace vx::graph
