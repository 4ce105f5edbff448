// Two folder listings that choose entries by name alone: the images of a
// dataset folder and the saved graphs of the graphs folder. The kind of an
// entry is never looked at, so a sub-folder with a passing name is listed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vx::records {

// True when the path's name has the extension "jpeg", "jpg" or "png", byte
// for byte (no case folding; ".png" alone has no extension).
bool is_dataset_image(const std::filesystem::path& path);

// The saved graph's name of a folder entry (its full path): the stem of a
// name whose extension is "json", when the stem is valid UTF-8; else none.
std::optional<std::string> saved_graph_name(const std::filesystem::path& entry);

// The full paths of the folder's entries that pass is_dataset_image, in the
// order the system lists them. Unreadable entries and an unreadable folder
// give nothing.
std::vector<std::filesystem::path> list_image_files(const std::filesystem::path& folder);

// The saved graph names of the folder's entries, sorted in byte order; empty
// when the folder cannot be opened.
std::vector<std::string> list_saved_graph_names(const std::filesystem::path& folder);

}  // namespace vx::records
