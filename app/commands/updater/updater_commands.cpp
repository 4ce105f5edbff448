// The rows of the self-update commands.
#include "vx/command/rows.h"

#include "vx/update/update.h"

namespace vx::command {

Rows updater_commands() {
    using namespace vx::app;
    Rows t;
    t.push_back(command("update_check", A, [](const Call&, AppHandle app) { return update::update_check(app); }, App{}));
    t.push_back(
        command("update_install", A, [](const Call&, AppHandle app) { return update::update_install(app); }, App{}));
    // Whether this build knows where to look for updates at all.
    t.push_back(command("update_configured", A, [](const Call&) -> Reply {
        return Json(!update::configured_updater().endpoint.empty());
    }));
    return t;
}

}  // namespace vx::command
