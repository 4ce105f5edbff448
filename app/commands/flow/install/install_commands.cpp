// The rows of the plugin installs (not built yet).
#include "vx/command/rows.h"

namespace vx::command {

Rows flow_install_commands() {
    using namespace vx::app;
    using Str = std::string;
    Rows t;
    t.push_back(command("flow_install_plugin", A, todo, App{}, inject<PluginInstalls>("dl"),
                        req<Str>("name")));
    t.push_back(command("flow_cancel_plugin_install", S, todo, inject<PluginInstalls>("dl"),
                        req<Str>("name")));
    return t;
}

}  // namespace vx::command
