// Part names, reuse, pruning, the disk check, publishing and the per-path
// build locks of the export's parts cache.
#include "vx/timeline/parts_cache.h"

#include "vx/data_layout.h"
#include "vx/data_dirs.h"
#include "vx/file.h"
#include "vx/paths.h"
#include "vx/shell/output_dirs.h"
#include "vx/siphash.h"
#include "vx/timeline/timeline_messages.h"
#include "vx/uuid.h"
#include "vx/video/probe.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

namespace fs = std::filesystem;

namespace vx::app::timeline {
namespace {

// The process's one table of parts under construction: a key stays in busy as long as the PartLock
// that put it there lives. mu guards busy. The condition variable is the _any kind because acquire
// waits with a stop token, which std::condition_variable does not take.
struct BuildLocks {
    std::mutex mu;
    std::condition_variable_any cv;
    std::set<std::string> busy;
};
BuildLocks& build_locks() {
    static BuildLocks locks;
    return locks;
}

// The key is made from the text alone: "parts/./a.mp4" and "parts/a.mp4" give one key, but links
// are not resolved and a relative path does not match its absolute form. Callers have to spell a
// path the same way to meet on one lock.
std::string lock_key(const fs::path& path) { return path.lexically_normal().string(); }

}  // namespace

fs::path parts_dir() { return vx::layout::path_of(vx::layout::Place::cache) / "parts"; }

fs::path part_path(std::string_view prefix, std::string_view key) {
    // Any change to this text gives every part a new name, so files already cached are no longer
    // found and stay until pruning removes them.
    std::string text = fmt::format("r2|{}|{}", prefix, key);
    text.push_back(static_cast<char>(0xFF));
    return parts_dir() / fmt::format("{}_{:016x}.mp4", prefix, vx::siphash_1_3(text));
}

std::optional<std::string> reusable_part(const fs::path& path, const PartsCacheLimits& limits) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    // The size test also covers a missing file, which sets ec, and it comes first so that a tiny
    // or absent file costs no probe.
    if (ec || size < limits.min_part_bytes) return std::nullopt;
    auto info = video::probe_media(path.string());
    // Written as a negated "greater than" so that a NaN duration is refused too.
    if (!info || !info->videoCodec || !(info->durationSec > 0.05)) return std::nullopt;
    // The result of the touch is ignored: a part whose time cannot be set is still reused.
    fs::last_write_time(path, fs::file_time_type::clock::now(), ec);  // keeps it from a concurrent prune
    return path.string();
}

void prune_parts_cache(const PartsCacheLimits& limits) {
    const fs::path dir = parts_dir();
    std::error_code ec;
    vx::paths::create_dirs(dir, ec);
    // A failed folder creation shows up here, since the iterator then cannot open the folder and
    // sets ec itself.
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    struct Entry {
        fs::path path;
        fs::file_time_type written;
        std::uint64_t size;
    };
    std::vector<Entry> kept;
    std::uint64_t total = 0;
    const auto now = fs::file_time_type::clock::now();
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // Each entry has its own error code, so a file that vanishes during the scan is skipped
        // without ending the loop.
        std::error_code e;
        auto st = it->symlink_status(e);
        // symlink_status does not follow links, so a link is not taken for a regular file. Parts
        // being built are skipped before they are counted, so their bytes are not in total.
        if (e || !fs::is_regular_file(st) || PartLock::held(it->path())) continue;
        auto written = it->last_write_time(e);
        if (e) continue;
        auto size = it->file_size(e);
        if (e) continue;
        if (now - written > limits.max_age) {
            fs::remove(it->path(), e);
            continue;
        }
        kept.push_back({it->path(), written, size});
        total += size;
    }
    // Ten files of 1 GiB make 10,737,418,240 bytes, above the default max_bytes. After four
    // deletions 6,442,450,944 remain, still not below prune_below; after the fifth 5,368,709,120
    // remain and the loop stops. The gap between the two limits keeps the next export from having
    // to prune again at once.
    if (total <= limits.max_bytes) return;
    std::sort(kept.begin(), kept.end(), [](const Entry& a, const Entry& b) { return a.written < b.written; });
    for (const auto& e : kept) {
        if (total < limits.prune_below) break;
        std::error_code rm;
        // A file that could not be removed, or was already gone, does not lower total, so the loop
        // goes on to the next oldest.
        if (fs::remove(e.path, rm)) total -= std::min(total, e.size);
    }
}

std::optional<std::uint64_t> free_space(const fs::path& folder) {
    std::error_code ec;
    auto info = fs::space(folder, ec);  // statvfs: f_bavail × f_frsize
    if (ec) return std::nullopt;
    return info.available;
}

std::string size_text(std::uint64_t bytes) {
    constexpr double kMiB = 1'048'576.0, kGiB = 1'073'741'824.0;
    const double b = static_cast<double>(bytes);
    // The unit is chosen before rounding: 1,048,575 bytes print as "1024 KB", 1,610,612,736 as
    // "1.5 GB".
    if (bytes < 1'048'576) return fmt::format("{:.0f} KB", b / 1024.0);
    if (bytes < 1'073'741'824) return fmt::format("{:.0f} MB", b / kMiB);
    return fmt::format("{:.1f} GB", b / kGiB);
}

std::expected<void, std::string> check_disk_space(const fs::path& folder, std::uint64_t needed,
                                                  const FreeSpace& query, const PartsCacheLimits& limits) {
    auto free = query(folder);
    if (!free) return {};
    // With the default headroom, an estimate of 104,857,600 bytes needs 314,572,800 free; exactly
    // that much is accepted.
    if (*free < needed + limits.disk_headroom)
        return std::unexpected(fmt::format(msg::kDiskFull, size_text(*free), size_text(needed)));
    return {};
}

std::expected<std::string, std::string> publish_output(const fs::path& file) {
    // Just the direct children of the cache folder are moved. Both sides are normalised, so a "."
    // or a doubled slash in the path does not hide a match.
    if (!file.has_parent_path() || file.parent_path().lexically_normal() != parts_dir().lexically_normal())
        return file.string();
    const fs::path target = output_dir() / fmt::format("final_{}.mp4", vx::short_uuid());
    std::error_code ec;
    vx::paths::create_dirs(target.parent_path(), ec);  // the cache does not lie inside it
    fs::rename(file, target, ec);
    if (!ec) return target.string();
    // Another volume: copy beside the target, then rename it into place.
    const fs::path temp = vx::unique_sibling(target, ".mp4");
    // Any failed rename leads here. The copy leaves the source in the cache, where a later export
    // can still find it.
    fs::copy_file(file, temp, ec);
    if (!ec) fs::rename(temp, target, ec);
    if (ec) {
        // The cleanup has its own error code because ec still holds the reason that goes into the
        // message.
        std::error_code rm;
        fs::remove(temp, rm);
        return std::unexpected(fmt::format(msg::kPublishFailed, ec.message()));
    }
    return target.string();
}

std::optional<PartLock> PartLock::acquire(const fs::path& path, std::stop_token stop) {
    auto& locks = build_locks();
    std::string key = lock_key(path);
    std::unique_lock lock(locks.mu);
    // The wait returns the value of the condition, so a free path is granted even when stop was
    // requested before the call. Finding the key absent and inserting it happen under one hold of
    // mu, so two waiters cannot both win. The lock is not recursive: a thread asking again for a
    // path it holds waits until stop.
    if (!locks.cv.wait(lock, stop, [&] { return !locks.busy.contains(key); })) return std::nullopt;
    locks.busy.insert(key);
    return PartLock(std::move(key));
}

PartLock::~PartLock() {
    // A moved-from lock has an empty key and must not release the path its successor now holds.
    if (key_.empty()) return;
    auto& locks = build_locks();
    {
        std::lock_guard lock(locks.mu);
        locks.busy.erase(key_);
    }
    // Waiters for different paths share this variable, so all are woken; waking one could pick a
    // waiter whose path is still busy.
    locks.cv.notify_all();
}

bool PartLock::held(const fs::path& path) {
    auto& locks = build_locks();
    std::lock_guard lock(locks.mu);
    return locks.busy.contains(lock_key(path));
}

}  // namespace vx::app::timeline
