// The library of named workflows (one pretty flow document per "<name>.json"
// in a graphs folder) and the store of painted masks ("mask_<uuid>.png" in a
// masks folder). The folders are the only state; every call takes its folder
// and reads it afresh. Failures are the user-facing texts.
#pragma once

#include "vx/records/flow_doc_records.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vx::graph {

// The name trimmed of Unicode white space, or the empty-name or the
// forbidden-name text: any of \ / : * ? " < > |, a control character, or
// two dots in a row. The result is always one plain file-name component.
std::expected<std::string, std::string> check_graph_name(std::string_view name);

// The file of a saved workflow (name already checked).
std::filesystem::path saved_graph_path(const std::filesystem::path& graphs_dir, std::string_view name);

// Reads and normalises the graph of a saved workflow; never writes.
std::expected<records::FlowDoc, std::string> load_saved_graph(const std::filesystem::path& graphs_dir,
                                                              std::string_view name);

// The text `doc` is saved as, or, when it is larger than load_saved_graph
// reads, the load's refusal of a file of that size at `path`: what is saved
// can always be opened again.
std::expected<std::string, std::string> saved_graph_text(const std::filesystem::path& path,
                                                         const records::FlowDoc& doc);

// Stores the document exactly as given (atomically: a crash leaves the old
// file or the new one), creating the folder; returns the file's path. A
// document over the load's bound, or a FIFO or a device at the name, is
// refused with the file named.
std::expected<std::string, std::string> save_graph_doc(const std::filesystem::path& graphs_dir,
                                                       std::string_view name, const records::FlowDoc& doc);

// The names of the saved workflows in UTF-8 byte order; empty when the
// folder cannot be read.
std::vector<std::string> list_saved_graphs(const std::filesystem::path& graphs_dir);

std::expected<void, std::string> delete_saved_graph(const std::filesystem::path& graphs_dir,
                                                    std::string_view name);

// Renames from onto to, never over an existing workflow; returns the trimmed
// to. Equal trimmed names succeed without touching the folder.
std::expected<std::string, std::string> rename_saved_graph(const std::filesystem::path& graphs_dir,
                                                           std::string_view from, std::string_view to);

// Stores the bytes unexamined as a fresh "mask_<uuid v4>.png", creating the
// folder; returns the file's path.
std::expected<std::string, std::string> write_mask_png(const std::filesystem::path& masks_dir,
                                                       std::span<const uint8_t> bytes);

}  // namespace vx::graph
