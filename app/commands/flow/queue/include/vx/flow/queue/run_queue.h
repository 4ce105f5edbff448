// RunQueue: the process-wide admission control of flow runs. Two waiting
// lanes (manual, and the agent lane that is served only when the manual lane
// is empty), one current run, and the marks of waiting runs that were
// cancelled. The lanes lock and the marks lock are never held together, and
// neither is held across a wait or an event emission. Nothing is persisted.
#pragma once

#include "vx/records/queue_records.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vx::app {

struct QueueParams {
    std::size_t manual_limit = 32;  // waiting runs of the manual lane
    std::size_t mcp_limit = 16;     // waiting runs of the agent lane
    std::uint64_t ttl_min = 60;     // the waiting limit; the waiting session enforces it
};
inline constexpr QueueParams kQueueParams{};

class RunQueue {
public:
    static constexpr std::string_view kStateName = "RunQueue";  // its name in the command table

    RunQueue() = default;
    RunQueue(const RunQueue&) = delete;
    RunQueue& operator=(const RunQueue&) = delete;

private:
    friend std::expected<void, std::string> queue_check_capacity(const RunQueue& q, bool low_priority);
    friend std::expected<void, std::string> queue_enqueue(RunQueue& q, records::QueueEntry entry, bool low_priority);
    friend bool queue_try_start(RunQueue& q, std::string_view execution_id);
    friend void queue_finish(RunQueue& q, std::string_view execution_id);
    friend bool queue_remove_pending(RunQueue& q, std::string_view execution_id);
    friend void queue_mark_cancelled(RunQueue& q, std::string_view execution_id);
    friend bool queue_is_cancelled(const RunQueue& q, std::string_view execution_id);
    friend bool queue_cancel(RunQueue& q, std::string_view execution_id);
    friend std::vector<records::QueueEntry> queue_take_all_pending(RunQueue& q);
    friend records::QueueLimits queue_snapshot(const RunQueue& q);
    friend records::QueueLimits queue_agent_snapshot(const RunQueue& q);
    friend bool queue_holds(const RunQueue& q, std::string_view execution_id);
    friend bool queue_manual_holds(const RunQueue& q, std::string_view execution_id);
    friend bool queue_agent_holds(const RunQueue& q, std::string_view execution_id);

    mutable std::mutex lanes_mu_;
    std::deque<records::QueueEntry> manual_;
    std::deque<records::QueueEntry> mcp_;
    std::optional<records::QueueEntry> current_;
    bool current_from_agents_ = false;  // the lane the current run came from

    mutable std::mutex marks_mu_;
    std::set<std::string, std::less<>> cancelled_;
};

// Nothing, or the refusal text when the lane the flag selects (set: agent
// lane) already holds its limit of waiting runs.
std::expected<void, std::string> queue_check_capacity(const RunQueue& q, bool low_priority);
// The capacity check, then the entry goes to the back of its lane. A refused
// entry is discarded.
std::expected<void, std::string> queue_enqueue(RunQueue& q, records::QueueEntry entry, bool low_priority);
// Admits the run when nothing is current and it is the next in line (front
// of the manual lane, or of the agent lane when the manual lane is empty);
// true means it is now current with state "running".
bool queue_try_start(RunQueue& q, std::string_view execution_id);
// Clears current when it carries the id, then drops the id's cancel mark.
void queue_finish(RunQueue& q, std::string_view execution_id);
// Removes the first waiting entry with the id (manual lane first).
bool queue_remove_pending(RunQueue& q, std::string_view execution_id);
// Marks the id cancelled (the waiting session's time-out uses it).
void queue_mark_cancelled(RunQueue& q, std::string_view execution_id);
bool queue_is_cancelled(const RunQueue& q, std::string_view execution_id);
// Removes a waiting run and marks it; false (and no change) for a run that is
// current or unknown.
bool queue_cancel(RunQueue& q, std::string_view execution_id);
// Takes every waiting run out of both lanes (manual first) and marks each.
std::vector<records::QueueEntry> queue_take_all_pending(RunQueue& q);
// Current, the manual lane then the agent lane, and the limits.
records::QueueLimits queue_snapshot(const RunQueue& q);
// The snapshot as agents from another machine see it: the current run only
// when it came from the agent lane, and the agent lane's waiting runs.
records::QueueLimits queue_agent_snapshot(const RunQueue& q);
// Whether the id waits in a lane or is current.
bool queue_holds(const RunQueue& q, std::string_view execution_id);
// Whether the id waits in the manual lane or is current, having come from it.
bool queue_manual_holds(const RunQueue& q, std::string_view execution_id);
// Whether the id waits in the agent lane or is current, having come from it.
bool queue_agent_holds(const RunQueue& q, std::string_view execution_id);

}  // namespace vx::app
