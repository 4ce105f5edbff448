// Worker logs as node progress, progress fractions of log lines, log tails,
// exit-code texts and one-shot worker processes. A one-shot worker leads its
// own process group (vx::Process), which stands in for a kill-on-close job:
// the group is killed when the operation ends, however it ends.
#include "vx/flow/workers/worker_io.h"

#include "vx/flow/workers/workers_messages.h"
#include "vx/file.h"
#include "vx/utf8.h"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace vx::app::flow {

// Turns a worker's log file and exit status into progress reports and error texts, and runs
// workers that live for a single operation. run_oneshot_process ties the parts together: it sends
// the child's stderr to a log, lets a LogFollower pick up new lines, passes them through
// report_log_lines to the node, and builds a failure text from the exit code and the log tail. The
// polling loops take their intervals from the one WorkerTimings object returned here by reference,
// so a change to it reaches every user.
WorkerTimings& worker_timings() {
    static WorkerTimings timings;
    return timings;
}


namespace {

// Trims Unicode white space at both ends of valid UTF-8 text.
std::string_view trim_unicode(std::string_view s) {
    // Returns the byte length of the white space character at the front, or 0 if there is none.
    // Both trimming loops rely on 0 to stop.
    auto space_len_front = [](std::string_view t) -> std::size_t {
        if (t.empty()) return 0;
        const auto c = static_cast<unsigned char>(t[0]);
        if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
        if (t.size() >= 2 && c == 0xC2 && (static_cast<unsigned char>(t[1]) == 0x85 || static_cast<unsigned char>(t[1]) == 0xA0))
            return 2;
        if (t.size() >= 3) {
            const auto b1 = static_cast<unsigned char>(t[1]), b2 = static_cast<unsigned char>(t[2]);
            // Joins the payload bits of a three-byte sequence: E3 80 80 gives 0x3000, the
            // ideographic space. The lead byte is checked in the condition below, before cp
            // counts.
            const char32_t cp = ((c & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F);
            if ((c & 0xF0) == 0xE0 &&
                (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
                 cp == 0x205F || cp == 0x3000))
                return 3;
        }
        return 0;
    };
    for (std::size_t n; (n = space_len_front(s)) > 0;) s.remove_prefix(n);
    for (;;) {
        std::size_t start = s.size();
        // Step back to the start of the last code point.
        if (start == 0) break;
        --start;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::string_view last = s.substr(start);
        // The last code point is dropped only if it is white space over its whole length.
        if (space_len_front(last) == last.size() && !last.empty())
            s.remove_suffix(last.size());
        else
            break;
    }
    return s;
}

}  // namespace

// Blank text, malformed JSON and JSON that is not an object all give nullopt, so a caller can pass
// over stray output without treating it as an error.
std::optional<vx::Json> reply_object(std::string_view line) {
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!line.empty() && space(line.front())) line.remove_prefix(1);
    while (!line.empty() && space(line.back())) line.remove_suffix(1);
    if (line.empty()) return std::nullopt;
    auto parsed = vx::json::parse(line);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
}

// Returns the non-blank lines completed since the last call, trimmed. position_ counts bytes read,
// not lines returned, so the unfinished rest must stay in pending_ or it would be lost.
std::vector<std::string> LogFollower::read_new_lines() {
    std::vector<std::string> lines;
    auto file = vx::open_regular(path_);
    if (!file || file->size <= position_) return lines;
    std::string chunk(static_cast<std::size_t>(file->size - position_), '\0');
    ssize_t n;
    do n = ::pread(file->fd.get(), chunk.data(), chunk.size(), static_cast<off_t>(position_));
    while (n < 0 && errno == EINTR);
    if (n <= 0) return lines;
    chunk.resize(static_cast<std::size_t>(n));
    // Advances by what was actually read; after a short read the next call fetches the remainder.
    position_ += chunk.size();
    // Raw bytes stay pending until their line is complete, so a character
    // cut at the end of the file is whole by then; the line is decoded
    // with U+FFFD for whatever is still not UTF-8.
    pending_ += chunk;
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string text = utf8::lossy(std::string_view(pending_).substr(start, nl - start));
        auto trimmed = trim_unicode(text);
        if (!trimmed.empty()) lines.emplace_back(trimmed);
    }
    // start is just past the last newline, so only the incomplete line is kept.
    pending_.erase(0, start);
    return lines;
}

// A ratio anywhere in the line wins over a percentage: "step 3/20 (50%)" gives 0.15. Results are
// clamped to 0..1, so "30/20" gives 1. A line with neither form gives nullopt.
std::optional<float> progress_from_log_line(std::string_view line) {
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    auto clamp = [](double v) { return static_cast<float>(std::clamp(v, 0.0, 1.0)); };
    // Digit runs as doubles: a run too long for an integer still compares.
    auto number = [](std::string_view digits) {
        double v = 0;
        for (char c : digits) v = v * 10 + (c - '0');
        return v;
    };
    for (std::size_t i = 0; i < line.size();) {
        if (!is_digit(line[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < line.size() && is_digit(line[end])) ++end;
        if (end + 1 < line.size() && line[end] == '/' && is_digit(line[end + 1])) {
            std::size_t m_end = end + 1;
            while (m_end < line.size() && is_digit(line[m_end])) ++m_end;
            const double m = number(line.substr(end + 1, m_end - end - 1));
            // A zero total is passed over rather than divided by, and the scan goes on after the
            // first number.
            if (m > 0) return clamp(number(line.substr(i, end - i)) / m);
        }
        i = end;
    }
    const auto pct = line.find('%');
    if (pct == std::string_view::npos) return std::nullopt;
    // Walks back over the digits directly before the first percent sign; a sign without any gives
    // no progress.
    std::size_t start = pct;
    while (start > 0 && is_digit(line[start - 1])) --start;
    if (start == pct) return std::nullopt;
    return clamp(number(line.substr(start, pct - start)) / 100.0);
}

void report_log_lines(const exec::NodeContext& node, const std::vector<std::string>& lines) {
    for (const auto& line : lines) node.report(line, progress_from_log_line(line));
}

std::string read_last_lines(const fs::path& path, std::size_t n) {
    // Only the end is read: a log of any size (a sparse giant too) costs at
    // most kLogTailBytes, and a line cut at that start is dropped.
    auto file = vx::open_regular(path);
    if (!file) return {};
    // Unsigned sizes: the comparison keeps a short file from wrapping around to a huge offset.
    const std::uint64_t from_byte = file->size > kLogTailBytes ? file->size - kLogTailBytes : 0;
    std::string bytes(static_cast<std::size_t>(file->size - from_byte), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t r = ::pread(file->fd.get(), bytes.data() + got, bytes.size() - got,
                                  static_cast<off_t>(from_byte + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    bytes.resize(got);
    // When reading began mid-file, everything through the first newline goes. With no newline the
    // whole chunk is part of one cut line, so nothing is left.
    if (const auto nl = bytes.find('\n'); from_byte > 0) bytes.erase(0, nl == std::string::npos ? bytes.size() : nl + 1);
    const std::string text = utf8::lossy(bytes);
    // These views point into text, which must stay unchanged until out is built.
    std::vector<std::string_view> kept;
    std::string_view rest(text);
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Trimming only decides whether the line is blank; the kept line retains its indentation.
        if (!trim_unicode(line).empty()) kept.push_back(line);
    }
    // With 25 kept lines and n = 20, output starts at index 5; with fewer than n, at 0.
    const std::size_t from = kept.size() > n ? kept.size() - n : 0;
    std::string out;
    for (std::size_t i = from; i < kept.size(); ++i) {
        if (i > from) out.push_back('\n');
        out.append(kept[i]);
    }
    return out;
}

// The leading newline lets callers append the tail straight to a message; an empty log adds
// nothing.
std::string log_tail(const fs::path& path) {
    std::string last = read_last_lines(path, 20);
    return last.empty() ? std::string() : "\n" + last;
}

// A signal is shown as a negative number: exit code 3 gives "Some(3)", signal 9 gives "Some(-9)",
// and no status gives "None".
std::string exit_code_text(const std::optional<ExitStatus>& status) {
    if (status && status->code) return fmt::format("Some({})", *status->code);
    if (status && status->signal) return fmt::format("Some({})", -*status->signal);
    return "None";
}

// Blocks until the flag is set (true) or a stop is requested (false). The flag is tested first, so
// it wins when both hold. A null flag leaves only the stop to end the wait.
bool wait_cancelled(const exec::CancelFlag& flag, std::stop_token stop) {
    for (;;) {
        if (flag && flag->load()) return true;
        if (stop.stop_requested()) return false;
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        // A stop request wakes this wait at once, but nothing signals a change of the flag, so
        // that is noticed only after up to one cancel_poll.
        cv.wait_for(lock, stop, worker_timings().cancel_poll, [] { return false; });
    }
}

// Returns the log path on success. The caller's command is modified: its stdout and stderr
// settings are overwritten.
std::expected<fs::path, std::string> run_oneshot_process(RunContext& run, std::string_view worker,
                                                     ProcessOptions& command, const exec::NodeContext& node) {
    auto log = node_log_path(run, worker);
    if (!log) return std::unexpected(log.error());
    command.stdout_to = Output::null();
    command.stderr_to = Output::file(*log);
    auto child = Process::start(command);
    if (!child)
        return std::unexpected(fmt::format(msg::kOneshotStartFailed, worker, child.error()));
    // From here every way out drops the handle, which kills the process group.
    WorkerPidGuard guard = track_worker_pid(run, static_cast<uint32_t>(child->pid()));
    LogFollower follower(*log);
    const auto& t = worker_timings();
    auto next_poll = Steady::now();
    for (;;) {
        if (node.cancelled()) {
            child->kill_tree();
            return std::unexpected(fmt::format(msg::kCancelled, worker));
        }
        if (Steady::now() >= next_poll) {
            report_log_lines(node, follower.read_new_lines());
            next_poll = Steady::now() + t.log_poll;
        }
        // Wakes at the nearer deadline: with the log poll due in 300 ms and a cancel step of 100
        // ms, it waits 100 ms.
        const auto until = std::min(next_poll, Steady::now() + t.cancel_poll);
        auto status = child->wait(until, node.stop);
        if (!status) {
            // A timeout is just a tick. An interruption by cancellation goes back to the top,
            // where the group is killed and the cancel message returned.
            if (status.error() == WaitError::TimedOut || node.cancelled()) continue;
            return std::unexpected(fmt::format(msg::kOneshotWaitFailed, worker, "wait interrupted"));
        }
        // Reads once more after the exit, since the worker may have logged lines since the last
        // poll.
        report_log_lines(node, follower.read_new_lines());
        if (status->success()) return *log;
        return std::unexpected(fmt::format(msg::kExitCode, worker, exit_code_text(*status), log_tail(*log)));
    }
}

}  // namespace vx::app::flow
