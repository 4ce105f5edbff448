// In-place normalisation of graphs that reach the flow model from outside:
// legacy type keys to current ones (ids, other params, flags and edges
// untouched), then composite image cards expanded into operator chains.
#include "vx/graph/normalize.h"

#include "vx/catalog/legacy_aliases.h"
#include "vx/graph/expand.h"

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
    // Card types are never legacy keys, and the chain nodes carry current
    // keys, so this order makes the whole step idempotent.
    expand_image_cards(graph);
}

}  // namespace vx::graph
