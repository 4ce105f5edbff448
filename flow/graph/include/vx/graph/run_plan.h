// Execution order and run planning over a graph: the layers in which the
// enabled nodes run, and the set of nodes a run has to execute. Pure
// functions; they read the graph and the node types and keep nothing.
#pragma once

#include "vx/graph/node_type_source.h"
#include "vx/records/graph_records.h"

#include <expected>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace vx::graph {

using Layers = std::vector<std::vector<std::string>>;
using NodeIdSet = std::unordered_set<std::string>;

// The enabled nodes in layers (Kahn's algorithm, ids ascending by bytes in
// each layer); edges touching a missing or disabled node are ignored. Fails
// with msg::kGraphHasCycle when not every enabled node can be placed,
// which includes two enabled nodes sharing an id.
std::expected<Layers, std::string> topo_layers(const records::Graph& graph);

// The nodes a run executes: what the seeds (the targets that name a node,
// or without targets the enabled output nodes) depend on, minus disabled
// nodes and whatever takes input from them. No set means every enabled
// node runs.
std::optional<NodeIdSet> nodes_to_run(const records::Graph& graph, const NodeTypeSource& types,
                                      const std::optional<std::vector<std::string>>& targets);

}  // namespace vx::graph
