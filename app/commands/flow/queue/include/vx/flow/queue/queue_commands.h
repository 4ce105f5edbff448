// The run queue as the front end meets it: the "flow://queue" announcement,
// the slot an admitted run holds until it ends, and the list and clear
// commands.
#pragma once

#include "vx/flow/queue/run_queue.h"
#include "vx/events/events.h"
#include "vx/records/queue_records.h"

#include <cstdint>
#include <expected>
#include <string>

namespace vx::app {

// Emits queue_snapshot as "flow://queue" (taken under the lanes lock, sent
// after it is released). An emission failure is ignored.
void emit_queue_changed(const AppHandle& app, const RunQueue& q);

// Held by an admitted run from admission to its end, on every path out:
// releasing it calls queue_finish for the id and then emit_queue_changed.
class RunSlot {
public:
    RunSlot(AppHandle app, std::string execution_id, RunQueue& q);
    ~RunSlot();
    RunSlot(const RunSlot&) = delete;
    RunSlot& operator=(const RunSlot&) = delete;

private:
    AppHandle app_;
    std::string execution_id_;
    RunQueue* queue_;
};

namespace commands {

// The snapshot: current (or null), the waiting runs, the limits.
std::expected<records::QueueLimits, std::string> flow_list_queue(const RunQueue& q);
// Removes every waiting run of both lanes (each is marked cancelled, so its
// session ends at its next poll), announces the queue even when it was
// empty, and returns how many were removed. The current run is untouched.
std::expected<std::uint64_t, std::string> flow_clear_queue(const AppHandle& app, RunQueue& q);

}  // namespace commands

}  // namespace vx::app
