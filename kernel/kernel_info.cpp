// Kernel information commands: get_config and get_plugins. Both only copy
// under the core read lock; neither has a failure of its own.
#include "vx/kernel/kernel_info.h"

#include "vx/kernel/settings.h"

namespace vx::kernel {

Json plugin_info_to_json(const PluginInfo& info) {
    Json j = Json::object();
    j["id"] = info.id;
    j["name"] = info.name;
    j["version"] = info.version;
    j["description"] = info.description;
    j["loaded"] = info.loaded;
    return j;
}

namespace commands {

std::expected<Json, std::string> get_config(const Kernel& kernel, const std::string& key) {
    return optional_string_to_json(kernel.config_value(key));
}

std::expected<Json, std::string> get_plugins(const Kernel& kernel) {
    Json out = Json::array();
    for (const auto& info : kernel.list_plugins()) out.push_back(plugin_info_to_json(info));
    return out;
}

}  // namespace commands
}  // namespace vx::kernel
