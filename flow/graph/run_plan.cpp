// Kahn layering of the enabled nodes and the needed-minus-blocked pruning of
// a run. Lookups are hash-based on views of the graph's ids; the edge list
// is indexed once per call.
#include "vx/graph/run_plan.h"

#include "vx/graph/graph_messages.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace vx::graph {

std::expected<Layers, std::string> topo_layers(const records::Graph& graph) {
    // The enabled nodes by position; a second node with a taken id counts
    // as enabled but is never placed.
    std::unordered_map<std::string_view, size_t> index;
    std::vector<std::string_view> ids;
    index.reserve(graph.nodes.size());
    ids.reserve(graph.nodes.size());
    size_t enabled = 0;
    for (const auto& n : graph.nodes) {
        if (!n.enabled) continue;
        ++enabled;
        if (index.try_emplace(n.id, ids.size()).second) ids.push_back(n.id);
    }
    // The edges between enabled nodes, then every node's successors in edge
    // order as one slice of `successors`, from first[i] to first[i + 1].
    std::vector<std::pair<size_t, size_t>> wired;
    wired.reserve(graph.edges.size());
    std::vector<size_t> in_degree(ids.size()), first(ids.size() + 1);
    for (const auto& e : graph.edges) {
        auto to = index.find(e.to);
        if (to == index.end()) continue;
        auto from = index.find(e.from);
        if (from == index.end()) continue;
        wired.emplace_back(from->second, to->second);
        ++in_degree[to->second];
        ++first[from->second + 1];
    }
    for (size_t i = 0; i < ids.size(); ++i) first[i + 1] += first[i];
    std::vector<size_t> successors(wired.size());
    std::vector<size_t> filled(first.begin(), first.end() - 1);
    for (const auto& [from, to] : wired) successors[filled[from]++] = to;

    const auto by_id = [&](size_t a, size_t b) { return ids[a] < ids[b]; };
    std::vector<size_t> layer;
    for (size_t i = 0; i < ids.size(); ++i)
        if (in_degree[i] == 0) layer.push_back(i);
    std::sort(layer.begin(), layer.end(), by_id);

    Layers out;
    size_t placed = 0;
    while (!layer.empty()) {
        std::vector<size_t> next;
        for (size_t i : layer)
            for (size_t k = first[i]; k < first[i + 1]; ++k)
                if (--in_degree[successors[k]] == 0) next.push_back(successors[k]);
        std::sort(next.begin(), next.end(), by_id);
        placed += layer.size();
        auto& named = out.emplace_back();
        named.reserve(layer.size());
        for (size_t i : layer) named.emplace_back(ids[i]);
        layer = std::move(next);
    }
    if (placed != enabled) return std::unexpected(std::string(msg::kGraphHasCycle));
    return out;
}

std::optional<NodeIdSet> nodes_to_run(const records::Graph& graph, const NodeTypeSource& types,
                                      const std::optional<std::vector<std::string>>& targets) {
    // Ids are looked at as views into the graph and the targets until the
    // set is made at the end.
    using IdSet = std::unordered_set<std::string_view>;
    std::vector<std::string_view> seeds;
    if (targets) {
        IdSet node_ids;
        node_ids.reserve(graph.nodes.size());
        for (const auto& n : graph.nodes) node_ids.insert(n.id);
        for (const auto& t : *targets)
            if (node_ids.contains(t)) seeds.push_back(t);
    } else {
        for (const auto& n : graph.nodes) {
            if (!n.enabled) continue;
            const auto* type = types.find(n.type);
            if (type && type->is_output) seeds.push_back(n.id);
        }
    }
    if (seeds.empty()) {
        bool all_enabled = std::all_of(graph.nodes.begin(), graph.nodes.end(),
                                       [](const records::GraphNode& n) { return n.enabled; });
        if (all_enabled) return std::nullopt;
        for (const auto& n : graph.nodes) seeds.push_back(n.id);
    }

    std::unordered_map<std::string_view, std::vector<std::string_view>> preds;
    preds.reserve(graph.nodes.size());
    for (const auto& e : graph.edges) preds[e.to].push_back(e.from);

    // Needed: the seeds and all their transitive predecessors, named nodes or not.
    IdSet needed;
    needed.reserve(graph.nodes.size());
    std::vector<std::string_view> stack(seeds.begin(), seeds.end());
    while (!stack.empty()) {
        std::string_view id = stack.back();
        stack.pop_back();
        if (!needed.insert(id).second) continue;
        if (auto p = preds.find(id); p != preds.end()) stack.insert(stack.end(), p->second.begin(), p->second.end());
    }

    // Blocked: needed disabled nodes and every needed node fed by a blocked one.
    IdSet blocked;
    std::vector<std::string_view> work;
    for (const auto& n : graph.nodes)
        if (!n.enabled && needed.contains(n.id) && blocked.insert(n.id).second) work.push_back(n.id);
    if (!work.empty()) {
        std::unordered_map<std::string_view, std::vector<std::string_view>> succs;
        for (const auto& e : graph.edges) succs[e.from].push_back(e.to);
        while (!work.empty()) {
            std::string_view id = work.back();
            work.pop_back();
            auto s = succs.find(id);
            if (s == succs.end()) continue;
            for (std::string_view to : s->second)
                if (needed.contains(to) && blocked.insert(to).second) work.push_back(to);
        }
    }

    NodeIdSet run;
    run.reserve(needed.size() - blocked.size());
    for (std::string_view id : needed)
        if (!blocked.contains(id)) run.emplace(id);
    return run;
}

}  // namespace vx::graph
