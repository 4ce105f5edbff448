// Run record helpers: the texts of run events, the Unix time stamp of
// records, and the reader of a run's "events.jsonl" that skips lines that
// do not read. The record forms themselves are in run_records.h.
#include "vx/records/run_records.h"

#include <fmt/compile.h>
#include <fmt/format.h>

namespace vx::records {

std::string node_attempt_message(uint32_t attempt, uint32_t allowed) {
    // Compiled: every attempt of every node has this text.
    return fmt::format(FMT_COMPILE(run_event_text::node_attempt), attempt, allowed);
}

std::string_view run_finished_message(RunStatus status) {
    switch (status) {
        case RunStatus::succeeded: return run_event_text::run_succeeded;
        case RunStatus::failed: return run_event_text::run_failed;
        case RunStatus::cancelled: return run_event_text::run_cancelled;
    }
    return run_event_text::run_failed;
}

uint64_t unix_millis(std::chrono::system_clock::time_point t) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

std::vector<RunEvent> read_run_events(std::string_view text) {
    std::vector<RunEvent> events;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (auto event = vx::from_json_text<RunEvent>(line)) events.push_back(std::move(*event));
    }
    return events;
}

// The readers and writers of the records declared in the header.
VX_RECORD_INSTANTIATE(NodeResult)
VX_RECORD_INSTANTIATE(RunOutcome)
VX_RECORD_INSTANTIATE(RunEvent)

}  // namespace vx::records
