// The rows of the plugin installs.
#include "vx/command/rows.h"

#include "vx/flow/install/install.h"

namespace vx::command {

// Both rows inject the same PluginInstalls state, so a cancel finds the entry that an install
// registered.
Rows flow_install_commands() {
    using namespace vx::app;
    using Str = std::string;
    Rows t;
    t.push_back(command(
        "flow_install_plugin", A,
        [](const Call&, AppHandle app, PluginInstalls* installs, const Str& name) {
            // The reply comes once the background task is started, so a long download does not
            // hold up the caller.
            return install::flow_install_plugin(app, *installs, name);
        },
        App{}, inject<PluginInstalls>("dl"), req<Str>("name")));
    t.push_back(command(
        "flow_cancel_plugin_install", S,
        [](const Call&, PluginInstalls* installs, const Str& name) -> std::expected<Json, std::string> {
            // False is a normal reply, not an error: no install of that name is running.
            return Json(install::flow_cancel_plugin_install(*installs, name));
        },
        inject<PluginInstalls>("dl"), req<Str>("name")));
    return t;
}

}  // namespace vx::command
