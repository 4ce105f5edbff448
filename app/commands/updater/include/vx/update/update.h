// Self-update around the updater library: the configured endpoint and key
// (build options, with two overrides for tests), the last check's outcome
// (pending_update) and the one install at a time (update_in_progress), the
// two commands, the install at close, and the hooks through which the
// process waits, exits and restarts (tests replace them).
#pragma once

#include "vx/events/events.h"
#include "vx/json.h"
#include "vx/updater/updater.h"

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace vx::app::update {

inline constexpr std::string_view kProgressEvent = "update://progress";
inline constexpr std::string_view kClosingEvent = "update://closing";
inline constexpr std::string_view kClosingFailedEvent = "update://closing-failed";

// VEXLUME_UPDATE_ENDPOINT and VEXLUME_UPDATE_PUBKEY when set, else the
// values the build was configured with (empty when none).
updater::UpdaterConfig configured_updater();

struct Hooks {
    std::function<void(int)> exit;                      // ends the program with the code
    std::function<void()> restart;                      // stops the workers and starts the new executable
    std::function<void(std::chrono::milliseconds)> wait;
    std::filesystem::path install_dir;                  // the running executable's installation
    std::filesystem::path executable;                   // relative to it
};
// The program's hooks: exit(2), the restart by execv of the same arguments,
// a plain sleep, the installation of the executable (updater::installation_of).
Hooks default_hooks();
void set_hooks(Hooks hooks);

// The commands: UpdateInfo or null; an install that, on success, restarts.
std::expected<Json, std::string> update_check(AppHandle app);
std::expected<Json, std::string> update_install(AppHandle app);

// The close request of the main window: true when the updater takes it over.
bool intercept_close_for_update(AppHandle app);

namespace testing {
// Empties pending_update and clears update_in_progress.
void reset();
}  // namespace testing

}  // namespace vx::app::update
