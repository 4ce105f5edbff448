// Whole-file writes that never leave a half-written file behind: the bytes go
// to a temporary file in the same folder, are flushed to disk and then renamed
// over the target, so a reader sees the old content or the new, never a mix.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vx {

// Writes `bytes` to `path` (temp file beside it, fsync, rename, fsync of the
// folder). The folder must exist. On failure the target is untouched, the temp
// file is removed and the error is the system's text.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace vx
