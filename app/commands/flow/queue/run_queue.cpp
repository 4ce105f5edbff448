// The run queue's operations. Each takes one lock for one short scan or
// change; the operations that touch both the lanes and the marks release the
// lanes lock before they take the marks lock.
#include "vx/flow/queue/run_queue.h"

#include "vx/flow/queue/queue_messages.h"

#include <fmt/format.h>

#include <algorithm>

namespace vx::app {

namespace {

// Admits flow runs one at a time from two first-in, first-out lanes. queue_enqueue appends an
// entry, queue_try_start moves it to current_ once it is next in line, and queue_finish must clear
// it before another can start. Cancelling takes an entry out of its lane and leaves a mark in
// cancelled_, which stays until queue_finish is called for that id. One mutex guards the lanes and
// the current run, the other the marks.
bool erase_first(std::deque<records::QueueEntry>& lane, std::string_view id) {
    auto it = std::find_if(lane.begin(), lane.end(), [&](const auto& e) { return e.execution_id == id; });
    if (it == lane.end()) return false;
    lane.erase(it);
    return true;
}

std::size_t lane_limit(bool low_priority) {
    return low_priority ? kQueueParams.mcp_limit : kQueueParams.manual_limit;
}

// A snapshot with the limits and no run.
records::QueueLimits no_runs() {
    records::QueueLimits snap;
    snap.manual_limit = kQueueParams.manual_limit;
    snap.mcp_limit = kQueueParams.mcp_limit;
    snap.ttl_min = kQueueParams.ttl_min;
    return snap;
}

std::string lane_full_text(bool low_priority) {
    return fmt::format(msg::kLaneFull,
                       low_priority ? msg::kMcpLaneWord : msg::kManualLaneWord, lane_limit(low_priority));
}

}  // namespace

std::expected<void, std::string> queue_check_capacity(const RunQueue& q, bool low_priority) {
    std::size_t length = 0;
    {
        std::lock_guard lock(q.lanes_mu_);
        length = low_priority ? q.mcp_.size() : q.manual_.size();
    }
    // The lock is already released, so the answer can be out of date; queue_enqueue checks again.
    // In the manual lane a length of 31 passes and 32 is refused.
    if (length < lane_limit(low_priority)) return {};
    return std::unexpected(lane_full_text(low_priority));
}

std::expected<void, std::string> queue_enqueue(RunQueue& q, records::QueueEntry entry, bool low_priority) {
    {
        // Checked and appended under one hold of the lock, so two submitters
        // racing for the last place cannot both get it.
        std::lock_guard lock(q.lanes_mu_);
        auto& lane = low_priority ? q.mcp_ : q.manual_;
        if (lane.size() < lane_limit(low_priority)) {
            lane.push_back(std::move(entry));
            return {};
        }
    }
    // Formatting waits until the lock is released, as the text needs only constants.
    return std::unexpected(lane_full_text(low_priority));
}

bool queue_try_start(RunQueue& q, std::string_view execution_id) {
    std::lock_guard lock(q.lanes_mu_);
    if (q.current_) return false;
    // The agent lane is considered only while the manual lane is empty, so waiting manual runs
    // hold back agent runs of any age.
    auto& lane = !q.manual_.empty() ? q.manual_ : q.mcp_;
    // A run that was cancelled or cleared is in no lane, so it is refused here as well.
    if (lane.empty() || lane.front().execution_id != execution_id) return false;
    // The entry is moved out before pop_front destroys the element it lived in.
    records::QueueEntry entry = std::move(lane.front());
    lane.pop_front();
    entry.state = std::string(records::queue_state::running);
    q.current_ = std::move(entry);
    // Comparing addresses tells the source lane reliably. Testing manual_ for emptiness here would
    // not, because the pop may just have removed its last entry.
    q.current_from_agents_ = &lane == &q.mcp_;
    return true;
}

void queue_finish(RunQueue& q, std::string_view execution_id) {
    {
        std::lock_guard lock(q.lanes_mu_);
        // The id is compared because a run that never became current is finished too; without the
        // test, a cancelled waiting run would free the place of the one running.
        if (q.current_ && q.current_->execution_id == execution_id) q.current_.reset();
    }
    std::lock_guard lock(q.marks_mu_);
    if (auto it = q.cancelled_.find(execution_id); it != q.cancelled_.end()) q.cancelled_.erase(it);
}

bool queue_remove_pending(RunQueue& q, std::string_view execution_id) {
    std::lock_guard lock(q.lanes_mu_);
    // The second search runs only if the first finds nothing, so an id present in both lanes loses
    // just its manual entry.
    return erase_first(q.manual_, execution_id) || erase_first(q.mcp_, execution_id);
}

void queue_mark_cancelled(RunQueue& q, std::string_view execution_id) {
    std::lock_guard lock(q.marks_mu_);
    q.cancelled_.emplace(execution_id);
}

bool queue_is_cancelled(const RunQueue& q, std::string_view execution_id) {
    std::lock_guard lock(q.marks_mu_);
    return q.cancelled_.contains(execution_id);
}

bool queue_cancel(RunQueue& q, std::string_view execution_id) {
    // Only a successful removal leads to a mark, so a run admitted just before this call is left
    // unmarked.
    if (!queue_remove_pending(q, execution_id)) return false;
    queue_mark_cancelled(q, execution_id);
    return true;
}

std::vector<records::QueueEntry> queue_take_all_pending(RunQueue& q) {
    std::vector<records::QueueEntry> taken;
    {
        std::lock_guard lock(q.lanes_mu_);
        taken.reserve(q.manual_.size() + q.mcp_.size());
        for (auto* lane : {&q.manual_, &q.mcp_}) {
            std::move(lane->begin(), lane->end(), std::back_inserter(taken));
            // Moving the entries out leaves emptied elements behind, so the lane still has to be
            // cleared.
            lane->clear();
        }
    }
    if (!taken.empty()) {
        std::lock_guard lock(q.marks_mu_);
        for (const auto& e : taken) q.cancelled_.insert(e.execution_id);
    }
    return taken;
}

records::QueueLimits queue_snapshot(const RunQueue& q) {
    records::QueueLimits snap = no_runs();
    std::lock_guard lock(q.lanes_mu_);
    snap.current = q.current_;
    snap.pending.reserve(q.manual_.size() + q.mcp_.size());
    // Manual entries go in before agent entries, which matches the order in which queue_try_start
    // would serve them.
    snap.pending.insert(snap.pending.end(), q.manual_.begin(), q.manual_.end());
    snap.pending.insert(snap.pending.end(), q.mcp_.begin(), q.mcp_.end());
    return snap;
}

records::QueueLimits queue_agent_snapshot(const RunQueue& q) {
    records::QueueLimits snap = no_runs();
    std::lock_guard lock(q.lanes_mu_);
    // queue_finish leaves the flag as it was, which does no harm: current_ is then empty and the
    // copy shows no run.
    if (q.current_from_agents_) snap.current = q.current_;
    snap.pending.assign(q.mcp_.begin(), q.mcp_.end());
    return snap;
}

bool queue_holds(const RunQueue& q, std::string_view execution_id) {
    auto same = [&](const records::QueueEntry& e) { return e.execution_id == execution_id; };
    std::lock_guard lock(q.lanes_mu_);
    return (q.current_ && same(*q.current_)) || std::any_of(q.manual_.begin(), q.manual_.end(), same) ||
           std::any_of(q.mcp_.begin(), q.mcp_.end(), same);
}

bool queue_manual_holds(const RunQueue& q, std::string_view execution_id) {
    auto same = [&](const records::QueueEntry& e) { return e.execution_id == execution_id; };
    std::lock_guard lock(q.lanes_mu_);
    // The lane flag has a meaning only while current_ is set, so that is tested first.
    return (q.current_ && !q.current_from_agents_ && same(*q.current_)) ||
           std::any_of(q.manual_.begin(), q.manual_.end(), same);
}

bool queue_agent_holds(const RunQueue& q, std::string_view execution_id) {
    auto same = [&](const records::QueueEntry& e) { return e.execution_id == execution_id; };
    std::lock_guard lock(q.lanes_mu_);
    return (q.current_ && q.current_from_agents_ && same(*q.current_)) ||
           std::any_of(q.mcp_.begin(), q.mcp_.end(), same);
}

}  // namespace vx::app
