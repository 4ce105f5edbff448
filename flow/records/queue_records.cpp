// The agent request store's pure rules: reading the file's bytes (anything
// unreadable is an empty store) and dropping entries older than 24 hours.
// Locking, the temporary file and the rename belong to the agent server.
#include "vx/records/queue_records.h"

#include <vector>

namespace vx::records {

RequestStore read_request_store(std::span<const char> bytes) {
    auto store = vx::from_json_bytes<RequestStore>(bytes);
    return store ? std::move(*store) : RequestStore{};
}

uint64_t request_age_ms(const RequestEntry& entry, uint64_t now_ms) {
    return entry.ms > now_ms ? 0 : now_ms - entry.ms;
}

void drop_expired_requests(RequestStore& store, uint64_t now_ms) {
    RequestStore kept;
    for (auto& [id, entry] : store)
        if (request_age_ms(entry, now_ms) < request_entry_ttl_ms) kept.insert_or_assign(id, std::move(entry));
    store = std::move(kept);
}

// The readers and writers of the records declared in the header.
VX_RECORD_INSTANTIATE(QueueEntry)
VX_RECORD_INSTANTIATE(QueueLimits)
VX_RECORD_INSTANTIATE(RequestEntry)

}  // namespace vx::records
