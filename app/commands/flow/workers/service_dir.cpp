// The live-worker registry: a mutex around a map from worker label to entry,
// plus the process-wide instance that the managed state shares.
#include "vx/flow/workers/service_dir.h"

#include "vx/clock.h"

#include <chrono>

namespace vx::app {

const std::shared_ptr<ServiceDir>& process_service_dir() {
    // The pointer is allocated once and never deleted, so the registry stays usable while other
    // static objects are destroyed at exit.
    static const auto* dir = new std::shared_ptr<ServiceDir>(std::make_shared<ServiceDir>());
    return *dir;
}

void service_dir_register(ServiceDir& dir, LiveWorker entry) {
    // The key is copied first because the entry is moved away below. A second entry with the same
    // label replaces the first.
    std::string key = entry.worker;
    std::lock_guard lock(dir.mu_);
    dir.entries_.insert_or_assign(std::move(key), std::move(entry));
}

// The pid must match too: if a worker restarted as 60 in place of 50, a late removal for 50 leaves
// the new entry alone.
void service_dir_remove(ServiceDir& dir, std::string_view worker, std::optional<uint32_t> pid) {
    std::lock_guard lock(dir.mu_);
    auto it = dir.entries_.find(worker);
    if (it != dir.entries_.end() && it->second.pid == pid) dir.entries_.erase(it);
}

void service_dir_remove_worker(ServiceDir& dir, std::string_view worker) {
    std::lock_guard lock(dir.mu_);
    auto it = dir.entries_.find(worker);
    if (it != dir.entries_.end()) dir.entries_.erase(it);
}

std::vector<LiveWorker> service_dir_entries(const ServiceDir& dir) {
    std::lock_guard lock(dir.mu_);
    std::vector<LiveWorker> out;
    out.reserve(dir.entries_.size());
    for (const auto& [key, entry] : dir.entries_) out.push_back(entry);
    return out;
}

std::vector<LiveWorker> service_dir_take_all(ServiceDir& dir) {
    std::map<std::string, LiveWorker, std::less<>> taken;
    {
        // Swapping keeps the lock short; the entries are moved into the list after it is released.
        std::lock_guard lock(dir.mu_);
        taken.swap(dir.entries_);
    }
    std::vector<LiveWorker> out;
    out.reserve(taken.size());
    for (auto& [key, entry] : taken) out.push_back(std::move(entry));
    return out;
}

uint64_t unix_now_ms() {
    auto now = vx::real_clock().system_now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    // A clock set before 1970 gives a negative count, which would wrap to a huge unsigned value.
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// The readers and writers of the records declared in the header.
VX_RECORD_INSTANTIATE(LiveWorker)

}  // namespace vx::app
