// Lexical path normalisation of the studio library: absolute, "." dropped,
// ".." folded into the component before it, without touching the file system
// (links are not resolved). Shared by the shell's path checks.
#pragma once

#include <filesystem>
#include <optional>

namespace vx::app::studio {

// `path` made absolute against the current folder and normalised lexically;
// nothing when the current folder cannot be read. ".." at the root stays at
// the root.
std::optional<std::filesystem::path> normalize_path(const std::filesystem::path& path);

}  // namespace vx::app::studio
