// The queue announcement, the run slot and the two queue commands with their
// table rows.
#include "vx/flow/queue/queue_commands.h"

#include "vx/command/rows.h"
#include "vx/flow/queue/queue_messages.h"
#include "vx/record.h"

#include <utility>

namespace vx::app {

// Publishes the run queue's state to the front end and lets it list or clear the queue. Both the
// clear command and the end of a RunSlot change the queue first and then call emit_queue_changed,
// which takes a fresh snapshot. A slot keeps a plain pointer to its queue, so the queue must
// outlive it.
void emit_queue_changed(const AppHandle& app, const RunQueue& q) {
    Json payload = vx::to_json_value(queue_snapshot(q));
    app.emit(msg::kQueueEvent, std::move(payload));
}

RunSlot::RunSlot(AppHandle app, std::string execution_id, RunQueue& q)
    : app_(app), execution_id_(std::move(execution_id)), queue_(&q) {}

RunSlot::~RunSlot() {
    // The run is finished first, so the snapshot sent next no longer shows it as current.
    queue_finish(*queue_, execution_id_);
    emit_queue_changed(app_, *queue_);
}

namespace commands {

std::expected<records::QueueLimits, std::string> flow_list_queue(const RunQueue& q) { return queue_snapshot(q); }

std::expected<std::uint64_t, std::string> flow_clear_queue(const AppHandle& app, RunQueue& q) {
    // With three runs waiting and one current this is 3, since the current run is not taken.
    const std::size_t taken = queue_take_all_pending(q).size();
    emit_queue_changed(app, q);
    return static_cast<std::uint64_t>(taken);
}

}  // namespace commands

}  // namespace vx::app

namespace vx::command {

Rows flow_queue_commands() {
    using app::AppHandle;
    using app::RunQueue;
    Rows t;
    t.push_back(command(
        "flow_list_queue", S, [](const Call&, RunQueue* q) { return to_reply(vx::app::commands::flow_list_queue(*q)); },
        inject<RunQueue>("q")));
    t.push_back(command(
        "flow_clear_queue", S,
        [](const Call&, AppHandle app, RunQueue* q) { return to_reply(vx::app::commands::flow_clear_queue(app, *q)); },
        App{}, inject<RunQueue>("q")));
    return t;
}

}  // namespace vx::command

