// The built-in plugin registry: one example plugin installed by copying a
// folder under the data home.
#include "vx/flow/plugins/plugin_registry.h"

#include "vx/flow/plugins/plugins_messages.h"
#include "vx/log.h"
#include "vx/record.h"

#include <fmt/format.h>

#include <cstdlib>

namespace vx::app::flow {

std::string_view builtin_plugin_registry_text() {
    return R"({
  "version": 1,
  "plugins": [
    {
      "name": "text-tools",
      "title": "文本统计（示例插件）",
      "desc": "最小示例插件：纯标准库 Python，统计字符/词/行数。用来验证插件安装通道。",
      "version": "0.1.0",
      "url": "config/samples/text-tools"
    }
  ]
})";
}

std::vector<records::RegistryPlugin> load_plugin_registry() {
    auto registry = vx::from_json_text<records::PluginRegistry>(builtin_plugin_registry_text());
    if (!registry) {
        VX_ERROR("vexlume::flow", msg::kRegistryUnusable, registry.error());
        std::abort();
    }
    return std::move(registry->plugins);
}

}  // namespace vx::app::flow
