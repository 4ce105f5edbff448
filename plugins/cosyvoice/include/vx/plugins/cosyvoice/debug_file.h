// The engine's debug record, "cosyvoice_debug.txt" in a folder of its own
// (the engine's debug_dir, under the data home's cache folder): text appended
// best effort, the file moved aside to "cosyvoice_debug.prev.txt" once it has
// grown past 8 MiB.
#pragma once

#include <filesystem>
#include <string_view>

namespace vx::plugins::cosyvoice {

inline constexpr std::string_view kDebugFileName = "cosyvoice_debug.txt";
inline constexpr std::string_view kDebugPrevName = "cosyvoice_debug.prev.txt";

// Appends `text` to the debug file of `dir`, creating the file when missing;
// no folder, or a file that cannot be opened or written, drops the text
// silently.
void append_debug_file(const std::filesystem::path& dir, std::string_view text);

}  // namespace vx::plugins::cosyvoice
