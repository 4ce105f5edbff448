// The ffmpeg plugin's start-up check: runs "ffmpeg -version" found on PATH,
// output discarded, and waits (bounded) for it to answer.
#include "vx/plugins/ffmpeg.h"

#include "vx/log.h"
#include "vx/process.h"

#include <fmt/format.h>

namespace vx::plugins {

namespace {
constexpr std::string_view kTarget = "vexlume::plugins::ffmpeg";
constexpr auto kProbeTimeout = std::chrono::seconds(30);
}  // namespace

std::expected<void, kernel::KernelError> FfmpegPlugin::initialize() {
    ProcessOptions opts;
    opts.argv = {"ffmpeg", "-version"};
    opts.stdout_to = Output::null();
    opts.stderr_to = Output::null();
    auto proc = Process::start(std::move(opts));
    if (!proc)
        return std::unexpected(kernel::KernelError::plugin("plugin-ffmpeg", fmt::format("FFmpeg not found: {}", proc.error())));
    auto status = proc->wait(deadline_after(kProbeTimeout));
    if (!status || !status->success())
        return std::unexpected(kernel::KernelError::plugin("plugin-ffmpeg", "FFmpeg not found in PATH"));
    VX_INFO(kTarget, "[plugin-ffmpeg] FFmpeg available");
    return {};
}

}  // namespace vx::plugins
