// The update sequence: a check replaces pending_update, an install (by
// command or at close) holds update_in_progress, checks again, downloads with
// a progress event per chunk, verifies and swaps, clears what the install
// left beside the program (the updater does, under the installation's lock,
// as the program that installed need not be the one that starts next), then
// restarts or exits through the hooks. The restart stops the workers and
// execs the new executable with the same arguments (every descriptor is close-on-exec, so the servers' sockets go
// with the old image). The restarted program is told which version it was
// restarted into: when it still reports the old one, it does not install
// that release again (a restart that repeats its command, as vxinvoke's
// does, would otherwise install it over and over).
#include "vx/update/update.h"

#include "vx/flow/workers/service_dir.h"
#include "vx/flow/workers/services.h"
#include "vx/log.h"
#include "vx/paths.h"
#include "vx/shell/version.h"
#include "vx/update/update_messages.h"

#include <fmt/format.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#ifndef VX_UPDATE_ENDPOINT
#define VX_UPDATE_ENDPOINT ""
#endif
#ifndef VX_UPDATE_PUBKEY
#define VX_UPDATE_PUBKEY ""
#endif

namespace vx::app::update {
namespace {

namespace fs = std::filesystem;

// The environment variable that carries the version an install restarted into.
constexpr const char* kRestartedInto = "VEXLUME_UPDATED_TO";

struct State {
    std::mutex mutex;
    std::optional<Json> pending_update;
    std::atomic<bool> update_in_progress{false};
    std::mutex hooks_mutex;
    std::optional<Hooks> hooks;
};
State& state() {
    static State s;
    return s;
}

Hooks hooks() {
    std::lock_guard lock(state().hooks_mutex);
    if (!state().hooks) state().hooks = default_hooks();
    return *state().hooks;
}

updater::UpdaterParams updater_params() {
    updater::UpdaterParams p;
    p.http.user_agent = fmt::format("vexlume/{}", kVersion);
    return p;
}

Json update_info(const updater::Release& r) {
    return Json{{"version", r.version},
                {"currentVersion", std::string(kVersion)},
                {"notes", r.notes ? Json(*r.notes) : Json(nullptr)},
                {"date", r.date ? Json(*r.date) : Json(nullptr)}};
}

// The version installed, or the routine's message.
std::expected<std::string, std::string> install_latest_update(AppHandle app) {
    auto up = updater::Updater::create(configured_updater(), updater_params());
    if (!up) return std::unexpected(fmt::format(msg::kNotInitialised, up.error()));
    auto release = up->check(kVersion);
    if (!release) return std::unexpected(fmt::format(msg::kCheckFailed, release.error()));
    if (!*release) return std::unexpected(std::string(msg::kUpToDate));
    if (const char* into = std::getenv(kRestartedInto); into && (*release)->version == into)
        return std::unexpected(fmt::format(msg::kInstallFailed, fmt::format(msg::kStillOld, into, kVersion)));
    const Hooks h = hooks();
    auto done = up->install(**release, kVersion, h.install_dir, h.executable,
                            [app](uint64_t downloaded, std::optional<uint64_t> total) {
                                app.emit(kProgressEvent, Json{{"downloaded", downloaded},
                                                              {"total", total ? Json(*total) : Json(nullptr)}});
                            });
    if (!done) return std::unexpected(fmt::format(msg::kInstallFailed, done.error()));
    return (*release)->version;
}

void run_update_install(AppHandle app) {
    if (auto r = install_latest_update(app); !r) {
        VX_WARN("vexlume::updater", msg::kCloseInstallFailed, r.error());
        app.emit(kClosingFailedEvent, Json(r.error()));
        hooks().wait(std::chrono::seconds(3));
    }
    hooks().exit(0);
}

std::vector<std::string> own_arguments() {
    std::ifstream f("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> out;
    std::string arg;
    while (std::getline(f, arg, '\0')) out.push_back(arg);
    return out;
}

}  // namespace

updater::UpdaterConfig configured_updater() {
    const char* endpoint = std::getenv("VEXLUME_UPDATE_ENDPOINT");
    const char* key = std::getenv("VEXLUME_UPDATE_PUBKEY");
    return {endpoint ? endpoint : VX_UPDATE_ENDPOINT, key ? key : VX_UPDATE_PUBKEY};
}

Hooks default_hooks() {
    Hooks h;
    h.exit = [](int code) { std::exit(code); };
    h.wait = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    const fs::path exe = paths::executable_path();
    h.install_dir = updater::installation_of(exe);
    h.executable = exe.filename();
    h.restart = [exe = h.install_dir / h.executable] {
        flow_stop_all_services(*process_service_dir());
        std::vector<std::string> args = own_arguments();
        if (args.empty()) args.push_back(exe.string());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(exe.c_str(), argv.data());
        VX_ERROR("vexlume::updater", "restart failed: {}", std::strerror(errno));
        std::exit(0);
    };
    return h;
}

void set_hooks(Hooks h) {
    std::lock_guard lock(state().hooks_mutex);
    state().hooks = std::move(h);
}

std::expected<Json, std::string> update_check(AppHandle) {
    auto up = updater::Updater::create(configured_updater(), updater_params());
    if (!up) return std::unexpected(fmt::format(msg::kNotInitialised, up.error()));
    auto release = up->check(kVersion);
    if (!release) return std::unexpected(fmt::format(msg::kCheckFailed, release.error()));
    std::optional<Json> info;
    if (*release) info = update_info(**release);
    {
        std::lock_guard lock(state().mutex);
        state().pending_update = info;
    }
    return info ? *info : Json(nullptr);
}

std::expected<Json, std::string> update_install(AppHandle app) {
    if (state().update_in_progress.exchange(true)) return std::unexpected(std::string(msg::kInstalling));
    auto installed = install_latest_update(app);
    if (!installed) {
        state().update_in_progress = false;
        return std::unexpected(installed.error());
    }
    ::setenv(kRestartedInto, installed->c_str(), 1);
    hooks().restart();
    return Json(nullptr);
}

bool intercept_close_for_update(AppHandle app) {
    if (state().update_in_progress.exchange(true)) return true;
    bool known = false;
    {
        std::lock_guard lock(state().mutex);
        known = state().pending_update.has_value();
    }
    if (!known) {
        state().update_in_progress = false;
        return false;
    }
    app.emit(kClosingEvent, Json(nullptr));
    spawn_background("update-at-close", [app] { run_update_install(app); });
    return true;
}

namespace testing {
void reset() {
    std::lock_guard lock(state().mutex);
    state().pending_update.reset();
    state().update_in_progress = false;
}
}  // namespace testing

}  // namespace vx::app::update
