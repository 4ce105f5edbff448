// The editor's flow document in its JSON forms: compact and pretty text, a
// parsed value, and the two readers. The record and its field table live in
// vx/records/flow_doc_records.h; this header touches no file.
#pragma once

#include "vx/json.h"
#include "vx/json_stream.h"
#include "vx/records/flow_doc_records.h"

#include <expected>
#include <string>
#include <string_view>

namespace vx::graph {

using records::ExpandedFromDoc;
using records::FlowDoc;
using records::FlowGroupDoc;
using records::Viewport;

// Writers: all eight keys always, "viewport" null when none; coordinates in
// their shortest 32-bit form, non-finite ones as null. They cannot fail.
std::string flow_doc_to_json(const FlowDoc& doc);
// Pretty text at depth 0: the saved-graph file.
std::string flow_doc_to_json_pretty(const FlowDoc& doc);
// Pretty text into a writer that may already be inside an enclosing value
// (a package manifest's "doc"); nesting continues from its current depth.
void flow_doc_to_json_pretty(const FlowDoc& doc, vx::json::Writer& writer);
// The value form widens each coordinate to a 64-bit float.
vx::Json flow_doc_to_value(const FlowDoc& doc);

// Readers: the whole document or the first fault as text (text faults carry
// line and column). A repeated key, "maskBases" and "mask_bases" counting as
// one, is a fault; within one layout map a repeated node id keeps the last.
std::expected<FlowDoc, std::string> flow_doc_from_str(std::string_view text);
std::expected<FlowDoc, std::string> flow_doc_from_value(const vx::Json& value);

}  // namespace vx::graph
