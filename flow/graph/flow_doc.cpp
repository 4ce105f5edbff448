// The flow document's writers and readers, all taken from the one field
// table of FlowDoc so that text and value forms agree key for key.
#include "vx/graph/flow_doc.h"

#include "vx/record.h"

namespace vx::graph {

std::string flow_doc_to_json(const FlowDoc& doc) { return vx::to_json_text(doc); }

std::string flow_doc_to_json_pretty(const FlowDoc& doc) { return vx::to_json_text_pretty(doc); }

void flow_doc_to_json_pretty(const FlowDoc& doc, vx::json::Writer& writer) {
    vx::json_detail::Codec<FlowDoc>::write(writer, doc);
}

vx::Json flow_doc_to_value(const FlowDoc& doc) { return vx::to_json_value(doc); }

std::expected<FlowDoc, std::string> flow_doc_from_str(std::string_view text) {
    return vx::from_json_text<FlowDoc>(text);
}

std::expected<FlowDoc, std::string> flow_doc_from_value(const vx::Json& value) {
    return vx::from_json_value<FlowDoc>(value);
}

}  // namespace vx::graph
