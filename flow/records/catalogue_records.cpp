// The agent listing's node-type row: the catalogue row as a value with the
// model readiness keys appended. The row forms are in catalogue_records.h.
#include "vx/records/catalogue_records.h"

namespace vx::records {

vx::Json node_type_agent_row(const NodeType& row, const std::vector<std::string>& missing_models) {
    vx::Json out = vx::to_json_value(row);
    out["ready"] = missing_models.empty();
    out["missing_models"] = vx::to_json_value(missing_models);
    return out;
}

// The readers and writers of the records declared in the header.
VX_RECORD_INSTANTIATE(Port)
VX_RECORD_INSTANTIATE(NodeType)
VX_RECORD_INSTANTIATE(TemplateNode)
VX_RECORD_INSTANTIATE(TemplateEdge)
VX_RECORD_INSTANTIATE(FlowTemplate)

}  // namespace vx::records
