// The compiled readers and writers of the graph records (nodes, edges, graphs);
// the records themselves are declared in vx/records/graph_records.h.
#include "vx/records/graph_records.h"

namespace vx::records {

VX_RECORD_INSTANTIATE(GraphNode)
VX_RECORD_INSTANTIATE(Edge)
VX_RECORD_INSTANTIATE(Graph)

}  // namespace vx::records
