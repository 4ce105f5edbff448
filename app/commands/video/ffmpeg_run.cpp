// run_ffmpeg: one ffmpeg/ffprobe child from start to reaped exit, with the
// watchdog, cancellation, progress parsing and the temp output checked, then
// renamed; plus the private temp folders and random short names the video
// tools share.
#include "vx/video/ffmpeg_run.h"

#include "vx/ffmpeg/output_step.h"
#include "vx/file.h"
#include "vx/log.h"
#include "vx/utf8.h"
#include "vx/video/probe.h"
#include "vx/video/video_messages.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace fs = std::filesystem;

namespace vx::app::video {
namespace {

constexpr std::string_view kTarget = "vexlume::video";
constexpr auto kPollSlice = std::chrono::milliseconds(200);

void keep_tail(std::string& acc, std::string_view more, std::size_t keep) {
    acc.append(more);
    if (acc.size() > keep) acc.erase(0, acc.size() - keep);
}

// "out_time_us=1234567" (also out_time_ms, which ffmpeg writes in µs too).
std::optional<double> progress_seconds(std::string_view line) {
    for (std::string_view key : {"out_time_us=", "out_time_ms="}) {
        if (line.starts_with(key)) {
            line.remove_prefix(key.size());
            long long us = 0;
            auto r = std::from_chars(line.data(), line.data() + line.size(), us);
            if (r.ec != std::errc() || us < 0) return std::nullopt;
            return static_cast<double>(us) / 1e6;
        }
    }
    return std::nullopt;
}

}  // namespace

RunOptions run_options(const RunControl& control, std::optional<fs::path> output, double expected_seconds,
                       OutputStreams expect) {
    RunOptions o;
    o.stop = control.stop;
    o.time_limit = control.time_limit;
    o.output = std::move(output);
    o.expect = expect;
    if (control.on_progress && expected_seconds > 0) {
        auto cb = control.on_progress;
        o.on_progress = [cb, expected_seconds](double s) { cb(std::clamp(s / expected_seconds, 0.0, 1.0)); };
    }
    return o;
}

std::string stderr_tail(std::string_view err, std::size_t max_lines) {
    if (max_lines == 0) max_lines = 1;
    std::vector<std::string_view> lines;
    while (!err.empty()) {
        auto nl = err.find('\n');
        auto line = err.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find_first_not_of(" \t\r\n\v\f") != std::string_view::npos) lines.push_back(line);
        if (nl == std::string_view::npos) break;
        err.remove_prefix(nl + 1);
    }
    std::string out;
    std::size_t from = lines.size() > max_lines ? lines.size() - max_lines : 0;
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (!out.empty()) out.push_back('\n');
        out.append(lines[i]);
    }
    return out;
}

std::string_view stderr_cause(std::string_view err) {
    static constexpr std::string_view kPreamble[] = {"ffmpeg version ", "ffprobe version ", "Input #", "Output #",
                                                     "Stream mapping:", "Press [q]"};
    std::string_view rest = err;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        const bool preamble = line.empty() || line.front() == ' ' || line.front() == '\t' || line.front() == '\r' ||
                              std::ranges::any_of(kPreamble, [&](std::string_view p) { return line.starts_with(p); });
        if (!preamble) return rest;
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return err;
}

std::expected<RunOutput, RunError> run_ffmpeg(std::vector<std::string> argv, RunOptions o) {
    // Refused before anything runs: a node at the output, or an output no
    // argument names (its file could be neither checked nor renamed).
    std::optional<ffmpeg::OutputStep> step;
    if (o.output) {
        auto begun = ffmpeg::OutputStep::begin(*o.output, argv);
        if (!begun) return std::unexpected(RunError{RunError::Kind::BadOutput, std::move(begun.error()), {}, {}, {}});
        step.emplace(std::move(*begun));
    }
    const bool progress = static_cast<bool>(o.on_progress);
    if (progress && !argv.empty())
        argv.insert(argv.begin() + 1, {"-progress", "pipe:1", "-nostats"});
    // Without the version banner the first lines of stderr are the cause,
    // which is what callers cut from it for an error text.
    if (!argv.empty() && std::ranges::find(argv, "-hide_banner") == argv.end())
        argv.insert(argv.begin() + 1, "-hide_banner");

    // ffmpeg's words name the output the caller asked for, never the temporary one.
    auto shown = [&](std::string_view text) { return step ? step->shown(utf8::lossy(text)) : utf8::lossy(text); };

    ProcessOptions po;
    po.argv = std::move(argv);
    po.stdin_mode = StdinMode::Null;
    po.stderr_to = Output::pipe();
    if (o.stdout_file)
        po.stdout_to = Output::file(*o.stdout_file);
    else if (o.collect_stdout || progress)
        po.stdout_to = Output::pipe();
    else
        po.stdout_to = Output::null();

    auto proc = Process::start(std::move(po));
    if (!proc) return std::unexpected(RunError{RunError::Kind::StartFailed, proc.error(), {}, {}, {}});

    const Deadline watchdog = deadline_after(o.time_limit);
    std::string out, err;
    auto timed_out = [&] {
        proc->kill_tree();
        keep_tail(err, proc->take_stderr(), o.stderr_keep);
        VX_WARN(kTarget, "ffmpeg run killed by its watchdog after {} ms", o.time_limit.count());
        return std::unexpected(RunError{RunError::Kind::TimedOut, {}, shown(err), {}, {}});
    };
    auto stopped = [&] {
        proc->kill_tree();
        return std::unexpected(RunError{RunError::Kind::Cancelled, {}, {}, {}, {}});
    };

    ExitStatus status;
    if (o.collect_stdout && !progress) {
        auto got = proc->collect(watchdog, o.stop);
        if (!got) return got.error() == WaitError::Stopped ? stopped() : timed_out();
        out = std::move(got->out);
        keep_tail(err, got->err, o.stderr_keep);
        status = got->status;
    } else {
        if (progress) {
            for (;;) {
                auto slice = std::min(watchdog, deadline_after(kPollSlice));
                auto line = proc->read_line(slice, o.stop);
                keep_tail(err, proc->take_stderr(), o.stderr_keep);
                if (line) {
                    if (auto s = progress_seconds(*line)) o.on_progress(*s);
                    if (o.collect_stdout) {
                        out.append(*line);
                        out.push_back('\n');
                    }
                    continue;
                }
                if (line.error() == ReadError::Eof) break;
                if (line.error() == ReadError::Stopped) return stopped();
                if (std::chrono::steady_clock::now() >= watchdog) return timed_out();
            }
        }
        for (;;) {
            auto slice = std::min(watchdog, deadline_after(kPollSlice));
            auto st = proc->wait(slice, o.stop);
            keep_tail(err, proc->take_stderr(), o.stderr_keep);
            if (st) {
                status = *st;
                break;
            }
            if (st.error() == WaitError::Stopped) return stopped();
            if (std::chrono::steady_clock::now() >= watchdog) return timed_out();
        }
        keep_tail(err, proc->take_stderr(), o.stderr_keep);
    }
    // A failed write is the cause whatever the exit code: ffmpeg 5.1 ends
    // with 0 after it could not write its trailer to a full disk.
    if (auto cause = ffmpeg::write_failure_cause(err))
        return std::unexpected(RunError{RunError::Kind::BadOutput, shown(*cause), shown(err), status, {}});
    if (!status.success())
        return std::unexpected(RunError{RunError::Kind::Failed, {}, shown(err), status, std::move(out)});
    if (step && step->written()) {  // ffmpeg may succeed without writing (no frame at that time)
        if (auto checked = check_written_media(step->temp(), o.expect); !checked)
            return std::unexpected(RunError{RunError::Kind::BadOutput, shown(checked.error()), shown(err), status, {}});
        if (auto published = step->publish(); !published)
            return std::unexpected(
                RunError{RunError::Kind::OutputFailed, std::move(published.error()), {}, status, {}});
    }
    return RunOutput{std::move(out), shown(err), status};
}

}  // namespace vx::app::video
