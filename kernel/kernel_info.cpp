// Kernel information commands: get_config and get_plugins. Both only copy
// under the core read lock; neither has a failure of its own.
#include "vx/kernel/kernel_info.h"

#include "vx/kernel/settings.h"

namespace vx::kernel {

namespace commands {

std::expected<Json, std::string> get_config(const Kernel& kernel, const std::string& key) {
    return optional_string_to_json(kernel.config_value(key));
}

std::expected<Json, std::string> get_plugins(const Kernel& kernel) {
    Json out = Json::array();
    for (const auto& info : kernel.list_plugins()) out.push_back(vx::to_json_value(info));
    return out;
}

}  // namespace commands
}  // namespace vx::kernel
