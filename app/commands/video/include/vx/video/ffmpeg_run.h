// Running one ffmpeg or ffprobe command to its end: null stdin, a watchdog
// time limit, a stop token that kills the process group at once, stderr kept
// (its tail), optional progress from "-progress pipe:1", and an output that is
// written under a temporary name beside its target and renamed only once it
// checks out. Shared by every video tool (the transcoding and final-render
// builders use it too); it knows nothing of argument lists, and of message
// texts only the causes of an output that did not check out.
#pragma once

#include "vx/private_dir.h"
#include "vx/process.h"
#include "vx/uuid.h"

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace vx::app::video {

// The kind of stream an output must hold to count as written.
enum class OutputStreams { Any, Video, Audio };

struct RunOptions {
    // Watchdog: the run is killed (and fails as TimedOut) after this long.
    std::chrono::milliseconds time_limit = std::chrono::hours(4);
    // Cancellation: the process group is killed within ~250 ms of a stop request.
    std::stop_token stop;
    // Called with the seconds of output written so far (ffmpeg's out_time);
    // when set, "-progress pipe:1 -nostats" is put right after argv[0].
    std::function<void(double seconds)> on_progress;
    // The final output file, written through ffmpeg::OutputStep: every argv
    // entry equal to it is replaced by a temporary name in the same folder
    // (same extension, so ffmpeg picks the same muxer), and the run fails
    // before it starts (BadOutput) when no entry names it or when a FIFO, a
    // device, a socket or a folder stands there. The temp file is renamed
    // onto it only when ffmpeg exited 0, its error output reports no failed
    // write (ffmpeg 5.1 exits 0 after "Error writing trailer …: No space left
    // on device") and ffprobe reads the file with a stream of `expect`'s
    // kind; otherwise it is removed and the final name is left untouched.
    // Texts of ffmpeg's handed back name the final file, never the temp one.
    std::optional<std::filesystem::path> output;
    OutputStreams expect = OutputStreams::Any;
    // Keep all of stdout (ffprobe's JSON); otherwise stdout is read for
    // progress only, or discarded.
    bool collect_stdout = false;
    // Send stdout into this file instead (raw samples, large outputs).
    std::optional<std::filesystem::path> stdout_file;
    // Bytes of stderr kept (its tail).
    std::size_t stderr_keep = 256 * 1024;
};

// What a caller of a video tool may pass down to its ffmpeg runs: a stop
// token (cancel), a progress callback (0..1 of the tool's own work) and the
// watchdog limit. Every tool takes one, defaulted.
struct RunControl {
    std::stop_token stop;
    std::function<void(double fraction)> on_progress;
    std::chrono::milliseconds time_limit = std::chrono::hours(4);
};

// RunOptions for one run of a tool whose output lasts `expected_seconds`
// (progress is reported as the fraction of it written so far) and holds a
// stream of `expect`'s kind.
RunOptions run_options(const RunControl& control, std::optional<std::filesystem::path> output,
                       double expected_seconds = 0, OutputStreams expect = OutputStreams::Any);

struct RunOutput {
    std::string out;  // stdout when collect_stdout
    std::string err;  // tail of stderr, UTF-8 with invalid bytes replaced
    ExitStatus status;
};

struct RunError {
    // BadOutput: the run ended (whatever its exit code) but its output was
    // not written whole: a write failed (a full disk) or the file does not
    // check out. Its `detail` is the cause as a text of the video tools.
    enum class Kind { StartFailed, Failed, TimedOut, Cancelled, OutputFailed, BadOutput };
    Kind kind;
    std::string detail;  // StartFailed: the system's text; OutputFailed: the rename error, naming the output;
                         // BadOutput: the cause
    std::string err;     // tail of stderr (Failed, TimedOut, BadOutput)
    ExitStatus status;   // Failed
    std::string out;     // Failed with collect_stdout: what stdout held
};

// Runs argv (argv[0] is the program, e.g. ffmpeg_command()) and waits for it.
// Success means exit code 0 and no failed write on stderr (and, with
// `output`, the file checked and renamed).
std::expected<RunOutput, RunError> run_ffmpeg(std::vector<std::string> argv, RunOptions options = {});

// The last `max_lines` non-blank lines of an stderr text, joined with "\n".
std::string stderr_tail(std::string_view err, std::size_t max_lines = 12);
// An stderr text from the first line after ffmpeg's preamble: its version
// banner and the description of its inputs and outputs ("Input #0, ...", the
// indented lines under it, "Stream mapping:"), which is where the cause
// starts. The whole text when nothing follows the preamble.
std::string_view stderr_cause(std::string_view err);

// The job folders of the video tools (subtitle texts, concat lists).
using PrivateDir = vx::PrivateDir;

}  // namespace vx::app::video
