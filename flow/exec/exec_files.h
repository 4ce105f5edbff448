// Whole-file reads of the executor core (cache entries, journals), through a
// close-on-exec descriptor. Private to vx_exec.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vx::exec::detail {

// The file's bytes, or none when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace vx::exec::detail
