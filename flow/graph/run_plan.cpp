// Kahn layering of the enabled nodes and the needed-minus-blocked pruning of
// a run. Lookups are hash-based; the edge list is indexed once per call.
#include "vx/graph/run_plan.h"

#include "vx/graph/graph_messages.h"

#include <algorithm>
#include <unordered_map>

namespace vx::graph {

std::expected<Layers, std::string> topo_layers(const records::Graph& graph) {
    std::unordered_map<std::string, size_t> in_degree;
    std::unordered_map<std::string, std::vector<const std::string*>> successors;
    size_t enabled = 0;
    for (const auto& n : graph.nodes) {
        if (!n.enabled) continue;
        ++enabled;
        in_degree.emplace(n.id, 0);
    }
    for (const auto& e : graph.edges) {
        auto to = in_degree.find(e.to);
        if (to == in_degree.end() || !in_degree.contains(e.from)) continue;
        successors[e.from].push_back(&to->first);
        ++to->second;
    }

    std::vector<std::string> layer;
    for (const auto& [id, degree] : in_degree)
        if (degree == 0) layer.push_back(id);
    std::sort(layer.begin(), layer.end());

    Layers out;
    size_t placed = 0;
    while (!layer.empty()) {
        std::vector<std::string> next;
        for (const auto& id : layer) {
            auto succ = successors.find(id);
            if (succ == successors.end()) continue;
            for (const std::string* s : succ->second)
                if (--in_degree.at(*s) == 0) next.push_back(*s);
        }
        std::sort(next.begin(), next.end());
        placed += layer.size();
        out.push_back(std::move(layer));
        layer = std::move(next);
    }
    if (placed != enabled) return std::unexpected(std::string(msg::kGraphHasCycle));
    return out;
}

std::optional<NodeIdSet> nodes_to_run(const records::Graph& graph, const NodeTypeSource& types,
                                      const std::optional<std::vector<std::string>>& targets) {
    NodeIdSet node_ids;
    for (const auto& n : graph.nodes) node_ids.insert(n.id);

    std::vector<std::string> seeds;
    if (targets) {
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

    std::unordered_map<std::string_view, std::vector<std::string_view>> preds, succs;
    for (const auto& e : graph.edges) {
        preds[e.to].push_back(e.from);
        succs[e.from].push_back(e.to);
    }

    // Needed: the seeds and all their transitive predecessors, named nodes or not.
    NodeIdSet needed;
    std::vector<std::string_view> stack(seeds.begin(), seeds.end());
    while (!stack.empty()) {
        std::string_view id = stack.back();
        stack.pop_back();
        if (!needed.emplace(id).second) continue;
        if (auto p = preds.find(id); p != preds.end())
            stack.insert(stack.end(), p->second.begin(), p->second.end());
    }

    // Blocked: needed disabled nodes and every needed node fed by a blocked one.
    NodeIdSet blocked;
    std::vector<std::string_view> work;
    for (const auto& n : graph.nodes)
        if (!n.enabled && needed.contains(n.id) && blocked.insert(n.id).second) work.push_back(n.id);
    while (!work.empty()) {
        std::string_view id = work.back();
        work.pop_back();
        auto s = succs.find(id);
        if (s == succs.end()) continue;
        for (std::string_view to : s->second) {
            std::string key(to);
            if (needed.contains(key) && blocked.insert(key).second) work.push_back(to);
        }
    }

    for (const auto& id : blocked) needed.erase(id);
    return needed;
}

}  // namespace vx::graph
