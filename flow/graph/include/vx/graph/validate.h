// Graph validation: every finding about a graph against the node types in
// use, as GraphIssue records with Chinese texts (graph_messages.h). Never
// fails and never changes the graph; a run refuses any error-level issue.
#pragma once

#include "vx/graph/graph_json.h"
#include "vx/graph/node_type_source.h"

#include <string>
#include <string_view>
#include <vector>

namespace vx::graph {

// Seven passes in order: duplicate ids, unknown types, edges, inputs and
// disabled nodes, devices, cycle, nodes that lead to no output.
std::vector<GraphIssue> validate_graph(const Graph& graph, const NodeTypeSource& types);

// "CPU", "本地 GPU", "云端".
std::string_view device_display_label(NodeDevice device);

}  // namespace vx::graph
