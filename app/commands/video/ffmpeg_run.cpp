// run_ffmpeg: one ffmpeg/ffprobe child from start to reaped exit, with the
// watchdog, cancellation, progress parsing and the temp output checked, then
// renamed; plus the private temp folders and random short names the video
// tools share.
#include "vx/video/ffmpeg_run.h"

#include "vx/ffmpeg/write_failure.h"
#include "vx/file.h"
#include "vx/stale_siblings.h"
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

// `text` with every `from` written as `to` (a temp name as the final one).
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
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
    std::optional<fs::path> temp;
    if (o.output) {
        temp = vx::unique_sibling(*o.output, o.output->extension().string());
        const std::string final_text = o.output->string();
        for (std::size_t i = 1; i < argv.size(); ++i)
            if (argv[i] == final_text) argv[i] = temp->string();
    }
    const bool progress = static_cast<bool>(o.on_progress);
    if (progress && !argv.empty())
        argv.insert(argv.begin() + 1, {"-progress", "pipe:1", "-nostats"});
    // Without the version banner the first lines of stderr are the cause,
    // which is what callers cut from it for an error text.
    if (!argv.empty() && std::ranges::find(argv, "-hide_banner") == argv.end())
        argv.insert(argv.begin() + 1, "-hide_banner");

    auto fail = [&](RunError e) -> std::expected<RunOutput, RunError> {
        if (temp) {
            std::error_code ec;
            fs::remove(*temp, ec);
        }
        return std::unexpected(std::move(e));
    };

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
    if (!proc) return fail({RunError::Kind::StartFailed, proc.error(), {}, {}, {}});

    const Deadline watchdog = deadline_after(o.time_limit);
    std::string out, err;
    auto timed_out = [&] {
        proc->kill_tree();
        keep_tail(err, proc->take_stderr(), o.stderr_keep);
        VX_WARN(kTarget, "ffmpeg run killed by its watchdog after {} ms", o.time_limit.count());
        return fail({RunError::Kind::TimedOut, {}, utf8::lossy(err), {}, {}});
    };
    auto stopped = [&] {
        proc->kill_tree();
        return fail({RunError::Kind::Cancelled, {}, {}, {}, {}});
    };

    if (o.collect_stdout && !progress) {
        auto got = proc->collect(watchdog, o.stop);
        if (!got) return got.error() == WaitError::Stopped ? stopped() : timed_out();
        out = std::move(got->out);
        keep_tail(err, got->err, o.stderr_keep);
        if (!got->status.success())
            return fail({RunError::Kind::Failed, {}, utf8::lossy(err), got->status, std::move(out)});
        RunOutput r{std::move(out), utf8::lossy(err), got->status};
        return r;
    }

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

    ExitStatus status;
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
    // A failed write is the cause whatever the exit code: ffmpeg 5.1 ends
    // with 0 after it could not write its trailer to a full disk.
    if (auto failed = ffmpeg::output_write_failure(err)) {
        std::string line = utf8::lossy(failed->line);
        if (temp) line = replace_all(std::move(line), temp->string(), o.output->string());
        std::string cause = failed->no_space ? fmt::format(msg::kNoSpace, line) : fmt::format(msg::kWriteFailed, line);
        return fail({RunError::Kind::BadOutput, std::move(cause), utf8::lossy(err), status, {}});
    }
    if (!status.success()) return fail({RunError::Kind::Failed, {}, utf8::lossy(err), status, std::move(out)});
    if (temp && fs::exists(*temp)) {  // ffmpeg may succeed without writing (no frame at that time)
        if (auto checked = check_written_media(*temp, o.expect); !checked)
            return fail({RunError::Kind::BadOutput, checked.error(), utf8::lossy(err), status, {}});
        std::error_code ec;
        fs::rename(*temp, *o.output, ec);
        if (ec) return fail({RunError::Kind::OutputFailed, ec.message(), {}, status, {}});
        vx::remove_stale_siblings(o.output->parent_path());
    }
    return RunOutput{std::move(out), utf8::lossy(err), status};
}

}  // namespace vx::app::video
