// The export's parts cache: intermediate files (clips, black gaps, joins,
// overlays) in <output>/parts under names hashed from everything that shapes
// them, whether a cached file can stand for its part, the cache's age and
// size limits, the free-space check before an export, and moving a finished
// file out of the cache. A part path is built by one export at a time (a
// per-path lock), and a reused part is touched so a concurrent prune, which
// deletes the oldest files first, leaves it alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

namespace vx::app::timeline {

struct PartsCacheLimits {
    std::chrono::seconds max_age{604'800};         // 7 days
    std::uint64_t max_bytes = 8'589'934'592;       // 8 GiB in all ...
    std::uint64_t prune_below = 6'012'954'214;     // ... then down to 70 % of it
    std::uint64_t min_part_bytes = 20'480;         // a smaller file is no part
    std::uint64_t disk_headroom = 209'715'200;     // 200 MiB beyond the estimate
};

// <data home>/cache/parts: kept out of the output folder, which the library
// and the studio's asset column list.
std::filesystem::path parts_dir();

// parts_dir() / "<prefix>_<16 hex>.mp4", the hex being SipHash-1-3 (key 0)
// of "r2|<prefix>|<key>" followed by the byte 0xFF.
std::filesystem::path part_path(std::string_view prefix, std::string_view key);

// The path as text when the file is at least min_part_bytes and probes to
// more than 0.05 s; its modification time is then set to now.
std::optional<std::string> reusable_part(const std::filesystem::path& path, const PartsCacheLimits& limits = {});

// Creates the folder and deletes files older than max_age, then, above
// max_bytes, the oldest until less than prune_below remain. Folders, links
// and parts an export is building are left alone. Never fails.
void prune_parts_cache(const PartsCacheLimits& limits = {});

// Bytes free to this user on the folder's volume (statvfs f_bavail × f_frsize).
using FreeSpace = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
std::optional<std::uint64_t> free_space(const std::filesystem::path& folder);

// "512 KB", "700 MB", "1.5 GB".
std::string size_text(std::uint64_t bytes);

// Refuses when less than `needed` + the headroom is free; accepts when the
// query fails.
std::expected<void, std::string> check_disk_space(const std::filesystem::path& folder, std::uint64_t needed,
                                                  const FreeSpace& query = free_space,
                                                  const PartsCacheLimits& limits = {});

// A file of the cache folder moves to <output>/final_<8 hex>.mp4 (by rename,
// else by a copy to a hidden sibling renamed into place, so no half copy
// carries the final name); any other path is returned as it is.
std::expected<std::string, std::string> publish_output(const std::filesystem::path& file);

// The right to build one part path; released when dropped.
class PartLock {
public:
    // Waits until no other export builds `path`; nothing when `stop` is
    // requested first.
    static std::optional<PartLock> acquire(const std::filesystem::path& path, std::stop_token stop);
    PartLock(PartLock&& o) noexcept : key_(std::exchange(o.key_, {})) {}
    PartLock& operator=(PartLock&&) = delete;
    ~PartLock();
    // Whether some export holds `path` now.
    static bool held(const std::filesystem::path& path);

private:
    explicit PartLock(std::string key) : key_(std::move(key)) {}
    std::string key_;
};

}  // namespace vx::app::timeline
