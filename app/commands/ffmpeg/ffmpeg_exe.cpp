// ffmpeg_exe and the discovered ffmpeg path (a process-wide value behind a mutex).
#include "commands/ffmpeg/ffmpeg_exe.h"

#include <mutex>

namespace fs = std::filesystem;

namespace vx::app::ffmpeg {
namespace {
std::mutex g_mu;
std::optional<fs::path> g_path;
}  // namespace

void set_discovered_ffmpeg(std::optional<fs::path> path) {
    std::lock_guard lock(g_mu);
    g_path = std::move(path);
}

std::optional<fs::path> discovered_ffmpeg() {
    std::lock_guard lock(g_mu);
    return g_path;
}

vx::ProcessOptions ffmpeg_exe() {
    vx::ProcessOptions o;
    auto path = discovered_ffmpeg();
    o.argv = {path ? path->string() : std::string("ffmpeg")};
    o.stdin_mode = vx::StdinMode::Null;
    o.stdout_to = vx::Output::pipe();
    o.stderr_to = vx::Output::pipe();
    return o;
}

}  // namespace vx::app::ffmpeg
