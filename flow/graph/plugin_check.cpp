// The plugin manifest gate: rules in a fixed order (name, command, model
// memory, node memory) and the node-type record each declared node becomes.
#include "vx/graph/plugin_check.h"
#include "vx/graph/graph_messages.h"

#include "vx/paths.h"

#include <fmt/format.h>

namespace vx::graph {

namespace {

using records::NodeDevice;
using records::NodeType;
using records::PluginManifest;
using records::PluginNode;

// Copies what the plugin declares and fixes the rest: tier, is_output and expandable are constants
// here, so a manifest cannot set them. Runs only after check_plugin_manifest has passed the node's
// memory figure.
NodeType plugin_node_type(const PluginManifest& m, const PluginNode& n, records::NodeMode mode) {
    NodeType t;
    // A plugin "foo" with capability "bar.run" gets the key "foo:bar.run".
    t.key = m.name + ":" + n.capability;
    t.worker = m.name;
    t.capability = n.capability;
    t.title = n.title;
    // Trimming only decides whether the category is blank; a category with text is kept with its
    // white space.
    t.category = paths::trim_white_space(n.category).empty() ? std::string(msg::kPluginDefaultCategory)
                                                            : n.category;
    t.tier = records::NodeTier::basic;
    t.description = n.description;
    t.device = n.device;
    // A cpu node offers only cpu; any other declared device offers both.
    t.devices = n.device == NodeDevice::cpu ? std::vector<NodeDevice>{NodeDevice::cpu}
                                            : std::vector<NodeDevice>{NodeDevice::cpu, NodeDevice::gpu};
    t.mode = mode;
    t.inputs = n.inputs;
    t.outputs = n.outputs;
    t.params = n.params;
    t.cacheable = n.cacheable;
    t.is_output = false;
    // Ids of the plugin's own models take the form under which the model
    // manifest knows them.
    for (const auto& id : n.requires_models) {
        // With a plugin "foo" that lists model "m1", "m1" becomes "foo/m1"; an id it does not list
        // passes unchanged.
        bool own = false;
        for (const auto& model : m.models) own = own || model.id == id;
        t.requires_models.push_back(own ? m.name + "/" + id : id);
    }
    t.expandable = false;
    return t;
}

}  // namespace

std::expected<std::vector<NodeType>, std::string> check_plugin_manifest(const PluginManifest& manifest) {
    // Checked first, because every later refusal shows the name.
    if (paths::trim_white_space(manifest.name).empty()) return std::unexpected(msg::kPluginMissingName);
    if (manifest.runtime.command.empty())
        return std::unexpected(fmt::format(msg::kPluginEmptyCommand, manifest.name));
    // Anything but the exact text "oneshot", an empty mode included, means session.
    const auto mode = manifest.mode == "oneshot" ? records::NodeMode::oneshot : records::NodeMode::session;
    // A model exactly at the limit passes; the first one above it ends the check.
    for (const auto& model : manifest.models)
        if (model.vram_mb > kPluginVramLimitMb)
            return std::unexpected(fmt::format(msg::kPluginModelOverVram, manifest.name, model.id,
                                               model.vram_mb, kPluginVramLimitMb));
    std::vector<NodeType> out;
    out.reserve(manifest.nodes.size());
    for (const auto& node : manifest.nodes) {
        // Checked before the node is converted; one refusal discards the records built so far.
        if (node.vram_mb > kPluginVramLimitMb)
            return std::unexpected(fmt::format(msg::kPluginNodeOverVram, manifest.name,
                                               node.capability, node.vram_mb, kPluginVramLimitMb));
        out.push_back(plugin_node_type(manifest, node, mode));
    }
    return out;
}

}  // namespace vx::graph
