// The rows of the kernel and settings commands: settings, configuration
// values, the plugin list and the data home. Their bodies live in the kernel.
#include "vx/command/rows.h"

#include "vx/kernel/data_home.h"
#include "vx/kernel/kernel_info.h"
#include "vx/kernel/settings.h"

namespace vx::command {

// Builds the table that ties the names of the settings commands to kernel functions. In a row, the
// descriptors after the lambda follow the order of its parameters after the Call: kernel_arg() for
// the Kernel pointer, then a req with the type and JSON name of an argument. The lambdas only
// forward and return the kernel's result, so a change of behaviour belongs there, while a renamed
// argument here changes what callers must send.
Rows settings_commands() {
    using kernel::AppSettings;
    using kernel::Kernel;
    using Str = std::string;
    Rows t;
    t.push_back(command(
        "get_setting", A,
        [](const Call&, Kernel* k, Str& key) { return kernel::commands::get_setting(*k, key); },
        kernel_arg(), req<Str>("key")));
    // Key and value are both strings, so swapping the two req entries would still compile but
    // exchange them.
    t.push_back(command(
        "set_setting", A,
        [](const Call&, Kernel* k, Str& key, Str& value) {
            return kernel::commands::set_setting(*k, key, value);
        },
        kernel_arg(), req<Str>("key"), req<Str>("value")));
    t.push_back(command(
        "get_settings", A,
        [](const Call&, Kernel* k) { return kernel::commands::get_settings(*k); }, kernel_arg()));
    // Takes one whole AppSettings object under "settings", unlike set_setting with its single
    // pair.
    t.push_back(command(
        "update_settings", A,
        [](const Call&, Kernel* k, AppSettings& s) {
            return kernel::commands::update_settings(*k, s);
        },
        kernel_arg(), req<AppSettings>("settings")));
    t.push_back(command(
        "get_config", A,
        [](const Call&, Kernel* k, Str& key) { return kernel::commands::get_config(*k, key); },
        kernel_arg(), req<Str>("key")));
    t.push_back(command(
        "get_plugins", A, [](const Call&, Kernel* k) { return kernel::commands::get_plugins(*k); },
        kernel_arg()));
    t.push_back(command(
        "data_home_info", A,
        [](const Call&, Kernel* k) { return kernel::commands::data_home_info(*k); }, kernel_arg()));
    t.push_back(command(
        "set_data_home", A,
        [](const Call&, Kernel* k, Str& path) { return kernel::commands::set_data_home(*k, path); },
        kernel_arg(), req<Str>("path")));
    return t;
}

}  // namespace vx::command
