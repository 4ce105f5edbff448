// The read-only kernel information commands: one configuration value by its
// flattened key, and the plugin registry listing.
#pragma once

#include "vx/json.h"
#include "vx/kernel/kernel.h"

#include <expected>
#include <string>

namespace vx::kernel {

// {"id","name","version","description","loaded"} in this order.
Json plugin_info_to_json(const PluginInfo& info);

namespace commands {
std::expected<Json, std::string> get_config(const Kernel& kernel, const std::string& key);  // never fails
std::expected<Json, std::string> get_plugins(const Kernel& kernel);  // never fails
}  // namespace commands

}  // namespace vx::kernel
