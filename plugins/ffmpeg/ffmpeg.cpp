// The ffmpeg plugin: its start-up check runs "ffmpeg -version" found on PATH
// (not through the video tools' discovery), output discarded, and waits
// (bounded) for it; its composition operations log and refuse.
#include "vx/plugins/ffmpeg.h"

#include "vx/log.h"
#include "vx/process.h"

#include <fmt/format.h>

namespace vx::plugins {

namespace {
constexpr std::string_view kTarget = "vexlume::plugins::ffmpeg";
constexpr std::string_view kId = "plugin-ffmpeg";
// The limit applies to the wait for the process, so a hanging ffmpeg cannot hold up start-up for
// good.
constexpr auto kProbeTimeout = std::chrono::seconds(30);

// Shows an optional path in the log: a set value "a.mp3" becomes Some("a.mp3"), an absent one
// None.
std::string some_or_none(const std::optional<std::string>& p) {
    return p ? fmt::format("Some(\"{}\")", *p) : std::string("None");
}
}  // namespace

// The check passes when the process starts, ends within the limit and reports success. Each way of
// failing gives a plugin error under this plugin's id, with text that tells them apart.
std::expected<void, kernel::KernelError> FfmpegPlugin::initialize() {
    ProcessOptions opts;
    opts.argv = {"ffmpeg", "-version"};
    // Both streams go to the null device, so the child cannot stall on a full pipe that nobody
    // reads.
    opts.stdout_to = Output::null();
    opts.stderr_to = Output::null();
    auto proc = Process::start(std::move(opts));
    if (!proc)
        return std::unexpected(kernel::KernelError::plugin(std::string(kId), fmt::format("FFmpeg not found: {}", proc.error())));
    // The deadline is computed once the process has started, so the time spent starting it does
    // not count.
    auto status = proc->wait(deadline_after(kProbeTimeout));
    // This branch means no exit status was obtained: a timeout is named as such, any other wait
    // error is reported as "stopped".
    if (!status)
        return std::unexpected(kernel::KernelError::plugin(
            std::string(kId), fmt::format("FFmpeg not found: {}", status.error() == WaitError::TimedOut
                                                                      ? "timed out waiting for ffmpeg -version"
                                                                      : "stopped")));
    // ffmpeg was started and ended, but without success.
    if (!status->success())
        return std::unexpected(kernel::KernelError::plugin(std::string(kId), "FFmpeg not found in PATH"));
    VX_INFO(kTarget, "[plugin-ffmpeg] FFmpeg available");
    return {};
}

// Logs the clip count and the output path, then fails for every input, an empty list included. The
// clips are not opened, no output is written and the texts are ignored.
std::expected<void, kernel::KernelError> FfmpegPlugin::merge_videos(const std::vector<std::string>& clips,
                                                                    const std::string& output,
                                                                    const std::optional<std::vector<std::string>>&) {
    VX_INFO(kTarget, "[plugin-ffmpeg] merge: {} clips -> {}", clips.size(), output);
    return std::unexpected(kernel::KernelError::inference_failed("Video merging not yet implemented"));
}

// The unnamed second path and the further JSON settings are ignored and do not appear in the log.
// As with merge_videos, the caller gets an inference error whatever it passes.
std::expected<void, kernel::KernelError> FfmpegPlugin::composite_audio(const std::string& video, const std::string&,
                                                                       const std::optional<std::string>& tts,
                                                                       const std::optional<std::string>& bgm,
                                                                       const Json&) {
    VX_INFO(kTarget, "[plugin-ffmpeg] composite: {} + tts={} + bgm={}", video, some_or_none(tts), some_or_none(bgm));
    return std::unexpected(kernel::KernelError::inference_failed("Audio compositing not yet implemented"));
}

}  // namespace vx::plugins
