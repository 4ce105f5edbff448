// The probe of what discovery found (cached), reading program versions, the
// start-up load of the saved path and the two probe/path commands.
#include "vx/ffmpeg/discovery.h"

#include "vx/kernel/error.h"
#include "vx/log.h"
#include "vx/paths.h"

#include <fmt/format.h>

#include <mutex>
#include <thread>

namespace fs = std::filesystem;

namespace vx::app::ffmpeg {
namespace {
// Asks the found programs for their versions, keeps the answer in one process-wide cache, and
// moves the user's path between the settings table and the slot in ffmpeg_exe.cpp. Start-up loads
// the path before it probes, so that the first probe already sees it. A later change through
// set_ffmpeg_path sets the slot, which empties the cache, and the next probe searches again.
constexpr std::string_view kTarget = "vexlume::ffmpeg";
constexpr auto kVersionTimeout = std::chrono::seconds(20);
constexpr std::string_view kKey = "ffmpeg_path";
constexpr std::string_view kUpsert =
    "INSERT INTO settings (key, value) VALUES (?1, ?2)\n             ON CONFLICT(key) DO UPDATE SET value = excluded.value";
constexpr std::string_view kDelete = "DELETE FROM settings WHERE key = ?1";
constexpr std::string_view kSelect = "SELECT value FROM settings WHERE key = ?1";

std::mutex g_probe_mu;
std::optional<FfmpegProbe> g_probe;
}  // namespace

std::optional<std::string> read_version(const fs::path& program, std::string_view prefix) {
    ProcessOptions o;
    o.argv = {program.string(), "-version"};
    o.stdin_mode = StdinMode::Null;
    o.stdout_to = Output::pipe();
    o.stderr_to = Output::null();
    auto proc = Process::start(std::move(o));
    if (!proc) return std::nullopt;
    auto got = proc->collect(deadline_after(kVersionTimeout));
    if (!got) return std::nullopt;
    std::string_view out = got->out;
    auto line = out.substr(0, out.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < prefix.size() || !line.starts_with(prefix)) return std::nullopt;
    line.remove_prefix(prefix.size());
    line = paths::trim_white_space(line);
    if (line.empty()) return std::nullopt;
    return std::string(line.substr(0, line.find_first_of(" \t\r\v\f")));
}

std::optional<std::string> read_ffmpeg_version(const fs::path& program) {
    return read_version(program, "ffmpeg version ");
}

FfmpegProbe probe_ffmpeg_cached() {
    // Held while both programs run, so callers arriving together wait for one probe instead of
    // starting their own.
    std::lock_guard lock(g_probe_mu);
    if (g_probe) return *g_probe;
    FfmpegProbe p;
    auto ff = resolve_ffmpeg_path();
    auto fp = ffprobe_exe();
    // Says only that a path was resolved; the version can still be missing when that program does
    // not run or answers otherwise.
    p.found = ff.has_value();
    if (ff) {
        p.path = ff->string();
        p.version = read_ffmpeg_version(*ff);
    }
    if (fp) {
        p.probe_path = fp->string();
        p.probe_version = read_version(*fp, "ffprobe version ");
    }
    // A probe that found nothing is kept as well, until the cache is emptied.
    g_probe = p;
    return p;
}

void invalidate_ffmpeg_probe() {
    std::lock_guard lock(g_probe_mu);
    g_probe.reset();
}

void load_ffmpeg_setting(const kernel::Kernel& kernel, std::chrono::milliseconds warm_up_delay,
                         std::stop_token stop) {
    if (auto db = kernel.db()) {
        auto rows = kernel::db_query<std::string>(*db, kSelect, {std::string(kKey)},
                                                  [](const kernel::Row& r) { return r.text(0); });
        if (rows && !rows->empty()) {
            std::string value(paths::trim_white_space((*rows)[0]));
            // A path already in the slot wins over the stored one.
            if (!value.empty() && !saved_ffmpeg_path()) set_saved_ffmpeg_path(fs::path(value));
        }
    }
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // Nothing notifies this variable and the condition is never true, so it serves as a sleep that
    // a stop request can cut short, in which case no probe runs.
    if (detail::wait_until(cv, lock, deadline_after(warm_up_delay), stop, [] { return false; }) ||
        stop.stop_requested())
        return;
    lock.unlock();
    auto p = probe_ffmpeg_cached();
    VX_INFO(kTarget, "ffmpeg probe: found={} path={}", p.found, p.path.value_or("-"));
}

namespace commands {

Json probe_ffmpeg() { return vx::to_json_value(probe_ffmpeg_cached()); }

std::expected<Json, std::string> set_ffmpeg_path(const kernel::Kernel& kernel, const std::string& path) {
    std::string trimmed(paths::trim_white_space(path));
    auto db = kernel.db();
    if (!db) return std::unexpected(std::string("Database not available"));
    if (!trimmed.empty()) {
        // The row is written before the slot changes, so a failed write leaves the path in use and
        // the cached probe as they were.
        auto r = kernel::db_execute(*db, kUpsert, {std::string(kKey), trimmed});
        if (!r)
            return std::unexpected(
                fmt::format("Failed to save ffmpeg_path: {}", kernel::KernelError::database(r.error()).display()));
        set_saved_ffmpeg_path(fs::path(trimmed));
    } else {
        // Blank input means forgetting the path: the row goes first, then the slot.
        auto r = kernel::db_execute(*db, kDelete, {std::string(kKey)});
        if (!r)
            return std::unexpected(
                fmt::format("Failed to clear ffmpeg_path: {}", kernel::KernelError::database(r.error()).display()));
        set_saved_ffmpeg_path(std::nullopt);
    }
    return Json(nullptr);
}

}  // namespace commands
}  // namespace vx::app::ffmpeg
