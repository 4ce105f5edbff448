// A temporary data home with plugin folders written by the test, and a
// kernel whose "flow.plugin_manifests" setting the test chooses.
#pragma once

#include "vx/kernel/kernel.h"
#include "vx/paths.h"
#include "vx/testing/test_home.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace vx::app::flow::fixture {

struct PluginHome : vx::testing::TestHome {

    std::filesystem::path plugins() const { return data_home() / "plugins"; }
    // Writes plugins/<folder>/plugin.json.
    std::filesystem::path add_plugin(std::string_view folder, std::string_view manifest) const {
        auto path = plugins() / folder / "plugin.json";
        vx::testing::write_file(path, manifest);
        return path;
    }
    // A kernel with no database and the given manifest list setting.
    vx::kernel::Kernel kernel(std::string_view extra_manifests = "") const {
        auto file = root() / "kernel.toml";
        vx::testing::write_file(file, "[db]\npath = \"\"\n[flow]\nplugin_manifests = \"" + std::string(extra_manifests) +
                                          "\"\n");
        vx::kernel::Kernel k;
        (void)k.init(file);
        return k;
    }
};

// A manifest with one node per capability, all on the cpu.
inline std::string manifest(std::string_view name, std::initializer_list<std::string_view> capabilities = {},
                            std::string_view extra = "") {
    std::string nodes;
    for (auto c : capabilities) {
        if (!nodes.empty()) nodes += ",";
        nodes += "{\"capability\":\"" + std::string(c) + "\",\"title\":\"" + std::string(c) + "\"}";
    }
    return "{\"name\":\"" + std::string(name) + "\",\"version\":\"1.0\",\"runtime\":{\"command\":[\"python3\",\"w.py\"]}," +
           "\"nodes\":[" + nodes + "]" + std::string(extra) + "}";
}

}  // namespace vx::app::flow::fixture
