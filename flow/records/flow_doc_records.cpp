// The compiled readers and writers of the flow document records (the saved
// editor document, its groups and viewport, and the expanded node specs).
#include "vx/records/flow_doc_records.h"

namespace vx::records {

VX_RECORD_INSTANTIATE(FlowGroupDoc)
VX_RECORD_INSTANTIATE(ExpandedFromDoc)
VX_RECORD_INSTANTIATE(Viewport)
VX_RECORD_INSTANTIATE(FlowDoc)
VX_RECORD_INSTANTIATE(SpecNode)
VX_RECORD_INSTANTIATE(SpecPortMap)
VX_RECORD_INSTANTIATE(ExpandedSpec)

}  // namespace vx::records
