// The commands behind the editor's workflow library: list, load, save,
// rename and delete saved graphs in graphs_dir(), and store a painted mask
// in the "masks" folder of the flow output folder.
#pragma once

#include "vx/json.h"
#include "vx/records/flow_doc_records.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace vx::app::flow_graphs {

// output/flow/masks under the data home.
std::filesystem::path masks_dir();

std::expected<std::vector<std::string>, std::string> flow_list_graphs();
// The document with its graph normalised, as the compact text's value (the
// coordinates keep their short 32-bit digits).
std::expected<Json, std::string> flow_load_graph(const std::string& name);
std::expected<std::string, std::string> flow_save_graph(const std::string& name, const records::FlowDoc& doc);
std::expected<std::string, std::string> flow_rename_graph(const std::string& from, const std::string& to);
std::expected<void, std::string> flow_delete_graph(const std::string& name);
std::expected<std::string, std::string> flow_write_mask(const std::vector<uint8_t>& bytes);

}  // namespace vx::app::flow_graphs
