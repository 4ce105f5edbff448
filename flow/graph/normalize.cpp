// In-place normalisation of graphs that reach the flow model from outside:
// legacy type keys to current ones. Ids, other params, flags and edges are
// never touched here.
#include "vx/graph/normalize.h"

#include "vx/catalog/legacy_aliases.h"

#include <string>

namespace vx::graph {

void replace_legacy_node_types(records::Graph& graph) {
    for (auto& node : graph.nodes) {
        auto alias = catalog::legacy_node_type_alias(node.type);
        if (!alias) continue;
        node.type = std::string(alias->current_key);
        if (alias->model && !node.params.contains("model"))
            node.params.insert_or_assign("model", vx::Json(std::string(*alias->model)));
    }
}

void normalize_graph(records::Graph& graph) {
    replace_legacy_node_types(graph);
    // Composite image cards are expanded after this step once their expansion
    // is part of the flow model; until then a card stays as it is and
    // validation reports it as an unknown node type.
}

}  // namespace vx::graph
