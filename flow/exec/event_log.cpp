// The run's event journal and result.json. The journal is appended with one
// write(2) per line on a descriptor opened O_APPEND, so a line is in the file
// when event_log_write returns and lines of concurrent writers never mix.
#include "vx/exec/event_log.h"

#include "vx/clock.h"
#include "vx/file.h"
#include "vx/read_limits.h"
#include "vx/record.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace vx::exec {

namespace fs = std::filesystem;
using records::RunEvent;
using records::RunOutcome;

RunEventLog::RunEventLog(std::shared_ptr<RunEventSink> sink) : sink_(std::move(sink)) {}

RunEventLog::~RunEventLog() = default;

std::shared_ptr<RunEventLog> RunEventLog::open(std::shared_ptr<RunEventSink> sink, const fs::path& run_dir) {
    auto log = std::make_shared<RunEventLog>(std::move(sink));
    if (auto fd = vx::open_file(run_dir / "events.jsonl", O_WRONLY | O_APPEND | O_CREAT, 0644)) log->fd_ = std::move(*fd);
    return log;
}

std::string event_log_line(const RunEvent& event) { return vx::to_json_text(event); }

void event_log_write(RunEventLog& log, const RunEvent& event) {
    {
        std::lock_guard lock(log.mu_);
        if (log.has_file()) {
            try {
                // The line and its line feed in one buffer, made big enough at once.
                vx::json::Writer w(false);
                w.out().reserve(256);
                vx::json_detail::Codec<RunEvent>::write(w, event);
                w.out() += '\n';
                (void)vx::write_all(log.fd_.get(), w.out());
            } catch (...) {
                // A line that cannot be formatted is dropped; the sink still gets the event.
            }
        }
    }
    if (log.sink_) log.sink_->emit(event);
}

std::string serialize_run_outcome(const RunOutcome& outcome) { return vx::to_json_text_pretty(outcome); }

RunOutcome finish_run(std::string_view execution_id, records::RunStatus status,
                      std::vector<records::NodeResult> nodes, std::optional<std::string> error,
                      std::chrono::steady_clock::time_point start, const fs::path& run_dir,
                      RunEventLog& log) {
    auto now = std::chrono::steady_clock::now();
    RunOutcome outcome;
    outcome.execution_id = std::string(execution_id);
    outcome.status = status;
    outcome.nodes = std::move(nodes);
    outcome.error = std::move(error);
    outcome.elapsed_ms = now < start ? 0
                                     : static_cast<uint64_t>(
                                           std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());

    std::string text;
    try {
        text = serialize_run_outcome(outcome);
    } catch (...) {
        text.clear();
    }
    (void)vx::write_file_atomic(run_dir / "result.json", text);

    RunEvent done;
    done.t_ms = records::unix_millis(vx::real_clock().system_now());
    done.execution_id = outcome.execution_id;
    done.kind = std::string(records::run_event_kind::run_finished);
    done.message = std::string(records::run_finished_message(status));
    event_log_write(log, done);
    return outcome;
}

std::vector<RunEvent> read_event_log(const fs::path& path) {
    auto text = vx::read_file(path, vx::read_limits::kEventLog);
    return text ? records::read_run_events(*text) : std::vector<RunEvent>{};
}

}  // namespace vx::exec
