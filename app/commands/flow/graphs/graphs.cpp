// Command bodies of the workflow library and the mask store: each resolves
// its folder under the data home and hands over to the flow model.
#include "vx/flow/graphs/graphs.h"

#include "vx/data_layout.h"
#include "vx/shell/output_dirs.h"
#include "vx/graph/flow_doc.h"
#include "vx/graph/saved_graphs.h"

namespace vx::app::flow_graphs {

std::filesystem::path masks_dir() { return layout::path_of(layout::Place::masks); }

std::expected<std::vector<std::string>, std::string> flow_list_graphs() {
    return graph::list_saved_graphs(graphs_dir());
}

std::expected<Json, std::string> flow_load_graph(const std::string& name) {
    auto doc = graph::load_saved_graph(graphs_dir(), name);
    if (!doc) return std::unexpected(doc.error());
    // The value of the compact text, so the reply shows 0.1 where the
    // widened 32-bit value would show 0.10000000149011612.
    auto value = vx::json::parse(graph::flow_doc_to_json(*doc));
    if (value) return std::move(*value);
    return graph::flow_doc_to_value(*doc);
}

std::expected<std::string, std::string> flow_save_graph(const std::string& name, const records::FlowDoc& doc) {
    return graph::save_graph_doc(graphs_dir(), name, doc);
}

std::expected<std::string, std::string> flow_rename_graph(const std::string& from, const std::string& to) {
    return graph::rename_saved_graph(graphs_dir(), from, to);
}

std::expected<void, std::string> flow_delete_graph(const std::string& name) {
    return graph::delete_saved_graph(graphs_dir(), name);
}

std::expected<std::string, std::string> flow_write_mask(const std::vector<uint8_t>& bytes) {
    return graph::write_mask_png(masks_dir(), bytes);
}

}  // namespace vx::app::flow_graphs
