// What the worker code of a run shares: following a worker's stderr log as
// node progress, the progress fraction of a log line, the tail of a log for
// error texts, exit-code texts, and one-shot worker processes (start, watch,
// cancel, judge by exit code). Worker sessions are in worker_session.h.
#pragma once

#include "vx/flow/workers/run_context.h"
#include "vx/process.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::app::flow {

// Intervals and limits of the worker code; the real values are the defaults.
struct WorkerTimings {
    std::chrono::milliseconds log_poll{800};   // new log lines become progress
    std::chrono::milliseconds cancel_poll{200};
    // After the shutdown line, how long a session worker may take to exit
    // before its process group is killed.
    std::chrono::milliseconds shutdown_wait{20000};
};
// Process-wide; tests shorten them.
WorkerTimings& worker_timings();

// One stdout line of a worker read as a reply: trimmed of ASCII white space
// (a "\r" before the line end included) and parsed; none when it is blank,
// not JSON or not an object. Whether it is valid UTF-8 is the caller's check.
std::optional<vx::Json> reply_object(std::string_view line);

// Reads the lines a worker appends to its log file, keeping its place.
class LogFollower {
public:
    explicit LogFollower(std::filesystem::path path) : path_(std::move(path)) {}
    // The complete lines added since the last call, trimmed, blank ones
    // dropped, in file order. Bytes that are not UTF-8 become U+FFFD, so a
    // bad byte never silences the rest of the log; a multi-byte character
    // cut at the end of the file waits for its remaining bytes. Never fails:
    // an unreadable file gives no lines.
    std::vector<std::string> read_new_lines();
    const std::filesystem::path& path() const { return path_; }
    uint64_t position() const { return position_; }

private:
    std::filesystem::path path_;
    std::string pending_;
    uint64_t position_ = 0;
};

// The progress fraction a log line shows: the first N/M with M > 0 gives
// N/M, else the digits right before the first "%" give that number / 100;
// both clamped to [0, 1]. None otherwise.
std::optional<float> progress_from_log_line(std::string_view line);

// Reports each line with its fraction through the node's progress reporter.
void report_log_lines(const exec::NodeContext& node, const std::vector<std::string>& lines);

// The last n non-blank lines of a file (invalid UTF-8 replaced, "\r\n" read
// as a line end), joined with "\n"; empty when unreadable. Only its last
// kLogTailBytes are read.
inline constexpr std::size_t kLogTailBytes = 1u << 20;
std::string read_last_lines(const std::filesystem::path& path, std::size_t n);
// "\n" + the last 20 non-blank lines, or empty.
std::string log_tail(const std::filesystem::path& path);


// "Some(3)" for exit code 3, "Some(-11)" for a worker killed by signal 11,
// "None" when there is no status.
std::string exit_code_text(const std::optional<ExitStatus>& status);

// Blocks until the flag reads true (looking every cancel_poll) or `stop` is
// requested; true when the flag was seen.
bool wait_cancelled(const exec::CancelFlag& flag, std::stop_token stop = {});

// Runs a one-shot worker for a node: stderr to a new log in the run's logs
// folder, stdout to the null device (stdin, arguments, environment and
// working folder as the caller set them), its pid in the run's pid set while
// it runs, new log lines as node progress, cancellation and the node's stop
// honoured within cancel_poll (the process group is killed). Exit code 0 is
// success; any other status fails with the worker name, the exit code and
// the log's tail. The whole process group is gone when this returns. On
// success hands back the log's path, so a caller that finds the worker's
// product missing can quote its tail.
std::expected<std::filesystem::path, std::string> run_oneshot_process(RunContext& run, std::string_view worker,
                                                     ProcessOptions& command, const exec::NodeContext& node);

}  // namespace vx::app::flow
