// The sweep of temporary siblings (vx::unique_sibling names) that a write cut
// short by a crash or a kill left behind.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>

namespace vx {

// A sibling untouched for this long is a leftover: a live writer keeps its
// file fresh.
inline constexpr std::chrono::hours kStaleSiblingAge{1};

// Deletes the regular files directly in `folder` (links not followed) that
// have unique_sibling names and are older than kStaleSiblingAge; returns how
// many. Never fails. The atomic writes of vx/file.h run it on their target's
// folder after a write (at most once in five minutes for one folder), folder
// scans on the folders they list.
std::size_t remove_stale_siblings(const std::filesystem::path& folder);

}  // namespace vx
