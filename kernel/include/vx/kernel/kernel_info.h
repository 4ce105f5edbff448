// The read-only kernel information commands: one configuration value by its
// flattened key, and the plugin registry listing.
#pragma once

#include "vx/json.h"
#include "vx/kernel/kernel.h"
#include "vx/record.h"

#include <expected>
#include <string>

namespace vx::kernel {

// A registry entry as get_plugins lists it.
VX_RECORD(PluginInfo,
    vx::field("id", &PluginInfo::id),
    vx::field("name", &PluginInfo::name),
    vx::field("version", &PluginInfo::version),
    vx::field("description", &PluginInfo::description),
    vx::field("loaded", &PluginInfo::loaded))

namespace commands {
std::expected<Json, std::string> get_config(const Kernel& kernel, const std::string& key);  // never fails
std::expected<Json, std::string> get_plugins(const Kernel& kernel);  // never fails
}  // namespace commands

}  // namespace vx::kernel
