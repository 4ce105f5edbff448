// A run's event journal and its end-of-run record: RunEventLog appends one
// compact JSON line per event to "events.jsonl" (under its lock, one write
// per line) and then hands the event to the run's sink outside the lock;
// finish_run writes "result.json" and the closing "run_finished" event.
// Both files are best effort: no write failure ever reaches the run.
#pragma once

#include "vx/exec/node_runner.h"
#include "vx/file.h"
#include "vx/records/run_records.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::exec {

class RunEventLog {
public:
    // A log without a journal file: events reach only the sink (may be null).
    explicit RunEventLog(std::shared_ptr<RunEventSink> sink);
    ~RunEventLog();
    RunEventLog(const RunEventLog&) = delete;
    RunEventLog& operator=(const RunEventLog&) = delete;

    // Opens "events.jsonl" in `run_dir` for appending (created when missing,
    // never truncated). When it cannot be opened the log has no file.
    static std::shared_ptr<RunEventLog> open(std::shared_ptr<RunEventSink> sink,
                                             const std::filesystem::path& run_dir);

    bool has_file() const { return fd_.get() >= 0; }

private:
    friend void event_log_write(RunEventLog& log, const records::RunEvent& event);
    std::shared_ptr<RunEventSink> sink_;
    std::mutex mu_;  // held only for formatting and appending one line
    vx::UniqueFd fd_;
};

// Appends the event's line when the log has a file (errors ignored), then
// hands the event to the sink after the lock is released.
void event_log_write(RunEventLog& log, const records::RunEvent& event);

// The journal line of one event: compact JSON without the line feed.
std::string event_log_line(const records::RunEvent& event);

// "result.json": the outcome as pretty JSON, two-space indent, no trailing
// line feed; "error" left out when absent.
std::string serialize_run_outcome(const records::RunOutcome& outcome);

// Closes a run: builds the outcome (elapsed from `start` on the monotonic
// clock), writes result.json atomically in `run_dir` (failure ignored),
// writes the "run_finished" event and returns the outcome.
records::RunOutcome finish_run(std::string_view execution_id, records::RunStatus status,
                               std::vector<records::NodeResult> nodes,
                               std::optional<std::string> error,
                               std::chrono::steady_clock::time_point start,
                               const std::filesystem::path& run_dir, RunEventLog& log);

// Reads a journal back line by line; lines that do not read (a partly
// written last line, an empty line) are skipped. A missing file reads empty.
std::vector<records::RunEvent> read_event_log(const std::filesystem::path& path);

}  // namespace vx::exec
