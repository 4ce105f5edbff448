// The transcription nodes: one run of the transcribe worker per node, with
// empty stdin, its stdout read up to kTranscribeStdoutCap and its stderr in
// the run's log folder, its pid in the run's set and its process group
// killed when the node is cancelled or stopped; the answer read from stdout
// (whole transcription) or from the transcript file it wrote (the steps).
#include "vx/flow/nodes/audio_ops.h"

#include "vx/file.h"
#include "vx/read_limits.h"
#include "vx/flow/nodes/audio_ops_messages.h"
#include "vx/flow/workers/node_args.h"
#include "vx/flow/workers/worker_io.h"
#include "vx/paths.h"
#include "vx/process.h"
#include "vx/shell/wav.h"
#include "vx/utf8.h"

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace vx::app::flow::audio_ops {

namespace {

using Steady = std::chrono::steady_clock;

// The exit status is only recorded here. Whether a non-zero exit is a failure, and with which
// message, is up to the caller.
struct Finished {
    ExitStatus status;
    std::string out;  // empty unless asked for
    std::string err;  // decoded and trimmed
};

// The bytes are made valid UTF-8 before trimming, so the result can go into a message or the JSON
// parser.
std::string decoded(std::string_view bytes) { return std::string(paths::trim_white_space(utf8::lossy(bytes))); }

// Runs the worker with these arguments after the program and its leading ones.
std::expected<Finished, std::string> run_transcriber(RunContext& run, std::vector<std::string> args,
                                                     const exec::NodeContext& ctx) {
    const WorkerSpec spec = resolve_worker_exe(run, "transcribe");
    // A log that cannot be placed fails the node before any process is started.
    auto log = node_log_path(run, "transcribe");
    if (!log) return std::unexpected(log.error());
    ProcessOptions options;
    options.argv = {spec.program.string()};
    options.argv.insert(options.argv.end(), spec.args.begin(), spec.args.end());
    options.argv.insert(options.argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    // The worker runs in its own folder when the spec names one, otherwise in the data home.
    options.cwd = spec.folder.value_or(run.data_home);
    options.stdin_mode = StdinMode::Null;
    options.stdout_to = Output::pipe();
    // stderr goes to a file because the loop below reads only stdout. An unread pipe could fill up
    // and block the worker.
    options.stderr_to = Output::file(*log);
    // The answer may come as one long line, so a single line is allowed the whole cap.
    options.max_line = kTranscribeStdoutCap;
    auto child = Process::start(std::move(options));
    if (!child) return std::unexpected(fmt::format(msg::kStartFailed, child.error(), spec.program.string()));
    // Every way out drops the handle, which kills the process group.
    WorkerPidGuard guard = track_worker_pid(run, static_cast<uint32_t>(child->pid()));

    Finished done;
    for (;;) {
        // Each read waits at most one cancel_poll, so a silent worker cannot delay a cancel for
        // longer than that. A read that merely ran out of time falls through the checks below and
        // goes round again.
        if (ctx.cancelled()) return std::unexpected(std::string(msg::kCancelled));
        auto line = child->read_line(Steady::now() + worker_timings().cancel_poll, ctx.stop);
        if (line) {
            // Tested before appending, with 1 added for the newline, so the buffer never passes
            // the cap. The cap is 16777216 bytes: with 16777210 stored, a line of 5 bytes just
            // fits and one of 6 ends the run.
            if (done.out.size() + line->size() + 1 > kTranscribeStdoutCap)
                return std::unexpected(fmt::format(msg::kStdoutTooLong, kTranscribeStdoutCap >> 20));
            done.out += *line;
            done.out += '\n';
            continue;
        }
        // End of file means stdout was closed, not that the process has ended, so the exit status
        // is collected in a second loop.
        if (line.error() == ReadError::Eof) break;
        if (line.error() == ReadError::TooLong)
            return std::unexpected(fmt::format(msg::kStdoutTooLong, kTranscribeStdoutCap >> 20));
        if (line.error() == ReadError::Stopped) return std::unexpected(std::string(msg::kCancelled));
    }
    // Polls like the read loop, since a worker can go on running after closing stdout and must
    // still be cancellable.
    for (;;) {
        if (ctx.cancelled()) return std::unexpected(std::string(msg::kCancelled));
        auto status = child->wait(Steady::now() + worker_timings().cancel_poll, ctx.stop);
        if (status) {
            done.status = *status;
            break;
        }
        if (status.error() == WaitError::Stopped) return std::unexpected(std::string(msg::kCancelled));
    }
    // Read only after the exit, when the worker has finished writing. A log that cannot be read
    // gives an empty text, so it does not turn a finished run into a failure.
    done.err = decoded(vx::read_file(*log).value_or(std::string()));
    return done;
}

// A path for the worker's command line: relative ones are taken below the
// data home, as every path text of a flow is, so none starts with "-".
std::string absolute_arg(const std::string& path) { return vx::paths::in_data_home(path).string(); }

}  // namespace

exec::NodeOutcome transcribe_op(RunContext& run, const records::NodeType&, const vx::Json& args,
                                const exec::NodeContext& ctx) {
    auto audio = required_text_arg(args, "audio");
    if (!audio) return std::unexpected(audio.error());
    // The conversion comes before the worker starts, and the worker is given the path ensure_wav
    // returned, not the node's input.
    auto wav = ensure_wav(*audio);
    if (!wav) return std::unexpected(wav.error());
    const auto models = transcribe_model_dirs(run.data_home);
    auto done = run_transcriber(
        run, {"--model-dir", models.model_dir.string(), "--punct-model", models.punct_model.string(), "--audio", *wav},
        ctx);
    if (!done) return std::unexpected(done.error());
    // The exit status goes first, so the output of a failed run is not parsed.
    if (!done->status.success()) return std::unexpected(fmt::format(msg::kFailed, done->err));

    // The whole of stdout is taken as one JSON text, so the worker must print nothing else there;
    // its log lines belong on stderr.
    auto answer = vx::json::parse(decoded(done->out));
    if (!answer) return std::unexpected(fmt::format(msg::kBadAnswer, answer.error().text()));
    vx::Json output = nullptr;
    if (answer->is_object()) {
        // A worker can exit with 0 and still report a failure in its answer. Its own message is
        // then passed on unchanged.
        if (auto s = answer->find("status"); s != answer->end() && s->is_string() && *s == "error") {
            auto m = answer->find("message");
            return std::unexpected(m != answer->end() && m->is_string() ? m->get<std::string>()
                                                                       : std::string(msg::kFailedBare));
        }
        // An answer without "output" is not an error: both ports are then null.
        // {"status":"ok","output":{"text":"hi"}} gives text "hi" and json {"text":"hi"}.
        if (auto o = answer->find("output"); o != answer->end()) output = *o;
    }
    vx::Json text = nullptr;
    if (output.is_object())
        if (auto t = output.find("text"); t != output.end()) text = *t;
    return vx::Json{{"text", std::move(text)}, {"json", std::move(output)}};
}

// Both steps write their transcript to a file instead of stdout. The path of that file is an
// output, so a recognition node can feed a punctuation node.
exec::NodeOutcome asr_op(RunContext& run, const records::NodeType& type, const vx::Json& args,
                         const exec::NodeContext& ctx) {
    const std::string& capability = type.capability;
    // Only the part after the first dot picks the step; the part before it is not checked.
    const auto dot = capability.find('.');
    if (dot == std::string::npos) return std::unexpected(fmt::format(msg::kBadAsrName, capability));
    const std::string step = capability.substr(dot + 1);
    const auto models = transcribe_model_dirs(run.data_home);
    // The folder comes first, so a node missing its input leaves it empty.
    auto dir = node_artifact_dir(run, "transcribe_" + step);
    if (!dir) return std::unexpected(dir.error());
    // Passed to the worker as --out in both branches and read back after the run, so the two uses
    // must stay the same path.
    const fs::path transcript = *dir / "transcript.json";

    std::vector<std::string> argv;
    if (step == "punctuate") {
        auto in = required_text_arg(args, "transcript");
        if (!in) return std::unexpected(in.error());
        // The incoming transcript is a separate file given by --in; the punctuated one goes to
        // this node's own folder.
        argv = {"--punct", "--in", absolute_arg(*in), "--punct-model", models.punct_model.string(),
                "--out", transcript.string()};
    } else if (step == "transcribe") {
        auto audio = required_text_arg(args, "audio");
        if (!audio) return std::unexpected(audio.error());
        auto wav = ensure_wav(*audio);
        if (!wav) return std::unexpected(wav.error());
        argv = {"--asr", "--model-dir", models.model_dir.string(), "--audio", *wav, "--out", transcript.string()};
    } else {
        return std::unexpected(fmt::format(msg::kUnknownAsr, capability));
    }
    auto done = run_transcriber(run, std::move(argv), ctx);
    if (!done) return std::unexpected(done.error());
    if (!done->status.success()) return std::unexpected(fmt::format(msg::kAsrFailed, capability, done->err));

    // Unlike the log, the transcript is required, so a file that is missing or cannot be read
    // fails the node even after exit code 0.
    auto bytes = vx::read_file(transcript, vx::read_limits::kText);
    if (!bytes) return std::unexpected(fmt::format(msg::kTranscriptUnreadable, bytes.error().message(), transcript.string()));
    auto parsed = vx::json::parse(*bytes);
    if (!parsed) return std::unexpected(fmt::format(msg::kBadTranscript, parsed.error().text()));
    // A transcript without "text" still succeeds with a null text, because the file itself is the
    // other output.
    vx::Json text = nullptr;
    if (parsed->is_object())
        if (auto t = parsed->find("text"); t != parsed->end()) text = *t;
    return vx::Json{{"text", std::move(text)}, {"transcript", utf8::lossy(transcript.string())}};
}

}  // namespace vx::app::flow::audio_ops
