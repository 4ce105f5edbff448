// What the workspace commands share about paths: one level of a folder as
// they see it (every entry whose attributes can be read, links not followed,
// so a link to a folder is no folder, in the order the system lists them), and
// a path text read with either separator, as paths are compared with the
// workspace path.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace vx::app::workspace {

struct ListedItem {
    std::filesystem::path path;
    bool is_dir = false;
    std::uint64_t size = 0;
    std::uint64_t modified = 0;  // whole seconds since 1970, 0 before
};

// The entries directly in `folder`, after its stale temporary siblings are
// swept; names that are not UTF-8 are left out with a log line.
std::expected<std::vector<ListedItem>, std::error_code> list_folder(const std::filesystem::path& folder);

// A path text with "\" read as a separator, as "/" is.
std::filesystem::path slashed(std::string path);

}  // namespace vx::app::workspace
