// The node-type constructor and the builder steps that replace a record's
// model list and ports. No validation: the callers pass catalogue literals.
#include "vx/catalog/node_type_builder.h"

namespace vx::catalog {

using records::NodeDevice;
using records::NodeType;

// Builds a catalogue record in steps. This function sets the identity and the defaults, and the
// later steps take the record by value, replace one part of it and return it, so calls can be
// nested around one another.
NodeType node_type_new(std::string_view key, std::string_view worker, std::string_view capability,
                       std::string_view title, std::string_view category) {
    NodeType t;
    t.key = std::string(key);
    t.worker = std::string(worker);
    t.capability = std::string(capability);
    t.title = std::string(title);
    t.category = std::string(category);
    // The tier follows from the category alone; any category other than kAdvancedCategory gives
    // basic.
    t.tier = category == kAdvancedCategory ? records::NodeTier::advanced : records::NodeTier::basic;
    t.description.clear();
    t.device = NodeDevice::gpu;
    t.devices = {NodeDevice::cpu, NodeDevice::gpu};
    t.mode = records::NodeMode::session;
    // Starts as an empty object schema. "properties" must be an object even with no parameters,
    // because fill_param_descriptions and path_params pass over a type where it is not.
    t.params = vx::Json::object();
    t.params["type"] = "object";
    t.params["properties"] = vx::Json::object();
    t.cacheable = true;
    t.is_output = false;
    t.expandable = false;
    return t;
}

namespace {
template <size_t N>
NodeType with_requires(NodeType node, const std::array<std::string_view, N>& ids) {
    // Replaces the list, so a second requires step drops the ids of the first instead of adding to
    // them.
    node.requires_models.assign(ids.begin(), ids.end());
    return node;
}
}  // namespace

NodeType node_type_requires_1(NodeType node, const std::array<std::string_view, 1>& ids) {
    return with_requires(std::move(node), ids);
}
NodeType node_type_requires_2(NodeType node, const std::array<std::string_view, 2>& ids) {
    return with_requires(std::move(node), ids);
}
NodeType node_type_requires_4(NodeType node, const std::array<std::string_view, 4>& ids) {
    return with_requires(std::move(node), ids);
}

NodeType node_type_with_ports(NodeType node, std::vector<records::Port> inputs,
                              std::vector<records::Port> outputs) {
    node.inputs = std::move(inputs);
    node.outputs = std::move(outputs);
    return node;
}

}  // namespace vx::catalog
