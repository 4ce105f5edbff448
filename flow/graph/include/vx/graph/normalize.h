// Bringing a graph from outside into the current vocabulary before it is
// validated, planned or run. Works in place, cannot fail; whatever it does
// not recognise is left for validation to report.
#pragma once

#include "vx/records/graph_records.h"

namespace vx::graph {

// Replaces legacy node-type keys by their current keys; where the old key
// implied a model family and the node has no "model" param, appends
// "model" with the family name. An existing "model" always stays.
void replace_legacy_node_types(records::Graph& graph);

// Everything a graph from outside goes through first. Idempotent.
void normalize_graph(records::Graph& graph);

}  // namespace vx::graph
