// The run queue as the front end and agents see it (QueueEntry, QueueLimits)
// and the agent request store "_mcp_requests.json" (RequestEntry by request
// id): its reader that never fails and its 24-hour expiry.
#pragma once

#include "vx/json.h"
#include "vx/record.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vx::records {

// `state` is free text: the queue sets "pending" and "running".
struct QueueEntry {
    std::string execution_id;
    std::string label;
    uint64_t submitted_ms = 0;
    std::string state;
    bool operator==(const QueueEntry&) const = default;
};
VX_RECORD(QueueEntry,
    vx::field("execution_id", &QueueEntry::execution_id),
    vx::field("label", &QueueEntry::label),
    vx::field("submitted_ms", &QueueEntry::submitted_ms),
    vx::field("state", &QueueEntry::state))
VX_RECORD_EXTERN(QueueEntry)

namespace queue_state {
inline constexpr std::string_view pending = "pending";
inline constexpr std::string_view running = "running";
}  // namespace queue_state

// A snapshot of the queue; the limits count waiting runs only.
struct QueueLimits {
    std::optional<QueueEntry> current;  // written as null when none
    std::vector<QueueEntry> pending;    // manual lane, then agent lane, oldest first
    uint64_t manual_limit = 32;
    uint64_t mcp_limit = 16;
    uint64_t ttl_min = 60;
    bool operator==(const QueueLimits&) const = default;
};
VX_RECORD(QueueLimits,
    vx::field("current", &QueueLimits::current),
    vx::field("pending", &QueueLimits::pending),
    vx::field("manual_limit", &QueueLimits::manual_limit),
    vx::field("mcp_limit", &QueueLimits::mcp_limit),
    vx::field("ttl_min", &QueueLimits::ttl_min))
VX_RECORD_EXTERN(QueueLimits)

// Outside input: read back from "_mcp_requests.json"; `execution_id` names a
// run folder and is checked by whoever resolves it.
struct RequestEntry {
    std::string execution_id;
    uint64_t ms = 0;
    bool operator==(const RequestEntry&) const = default;
};
VX_RECORD(RequestEntry,
    vx::field("executionId", &RequestEntry::execution_id),
    vx::field("ms", &RequestEntry::ms))
VX_RECORD_EXTERN(RequestEntry)

// Request id (the agent's text, outside input) to the run it produced. Its
// key order carries no meaning.
using RequestStore = vx::OrderedMap<RequestEntry>;

// An entry this old (or older) is dropped.
inline constexpr uint64_t request_entry_ttl_ms = 86'400'000;

// The store held in the file's bytes; a file that does not read as a store
// (garbage, "[]", an entry without "ms") is an empty store.
RequestStore read_request_store(std::span<const char> bytes);
// Age of an entry at `now_ms`; 0 when its time lies in the future.
uint64_t request_age_ms(const RequestEntry& entry, uint64_t now_ms);
// Drops every entry whose age has reached request_entry_ttl_ms.
void drop_expired_requests(RequestStore& store, uint64_t now_ms);

}  // namespace vx::records
