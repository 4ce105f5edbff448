// Rows of the node-type catalogue (NodeType with its Port declarations) and
// the built-in flow templates (FlowTemplate, TemplateNode, TemplateEdge) as
// they are listed to the front end and agents. Only Port is ever read back
// (from plugin node declarations); the rows are only written.
#pragma once

#include "vx/json.h"
#include "vx/record.h"
#include "vx/records/graph_records.h"

#include <string>
#include <vector>

namespace vx::records {

enum class NodeTier { basic, advanced };
VX_ENUM(NodeTier, {NodeTier::basic, "basic"}, {NodeTier::advanced, "advanced"})

enum class NodeMode { session, oneshot };
VX_ENUM(NodeMode, {NodeMode::session, "session"}, {NodeMode::oneshot, "oneshot"})

enum class PortType { text, image, video, audio, json, model, latent, conditioning, any };
VX_ENUM(PortType,
    {PortType::text, "text"}, {PortType::image, "image"}, {PortType::video, "video"},
    {PortType::audio, "audio"}, {PortType::json, "json"}, {PortType::model, "model"},
    {PortType::latent, "latent"}, {PortType::conditioning, "conditioning"}, {PortType::any, "any"})

struct Port {
    std::string name;
    std::string label;
    PortType type = PortType::any;
    bool required = false;
    bool operator==(const Port&) const = default;
};
VX_RECORD(Port,
    vx::field("name", &Port::name),
    vx::field("label", &Port::label),
    vx::field("type", &Port::type),
    vx::field("required", &Port::required).defaulted())
VX_RECORD_EXTERN(Port)

// One catalogue row; all 17 keys are always written.
struct NodeType {
    std::string key;
    std::string worker;
    std::string capability;
    std::string title;
    std::string category;
    NodeTier tier = NodeTier::basic;
    std::string description;
    NodeDevice device = NodeDevice::cpu;
    std::vector<NodeDevice> devices;
    NodeMode mode = NodeMode::session;
    std::vector<Port> inputs;
    std::vector<Port> outputs;
    vx::Json params = vx::Json::object();  // JSON-Schema object
    bool cacheable = false;
    bool is_output = false;
    std::vector<std::string> requires_models;  // model ids
    bool expandable = false;
    bool operator==(const NodeType&) const = default;
};
VX_RECORD(NodeType,
    vx::field("key", &NodeType::key),
    vx::field("worker", &NodeType::worker),
    vx::field("capability", &NodeType::capability),
    vx::field("title", &NodeType::title),
    vx::field("category", &NodeType::category),
    vx::field("tier", &NodeType::tier),
    vx::field("description", &NodeType::description),
    vx::field("device", &NodeType::device),
    vx::field("devices", &NodeType::devices),
    vx::field("mode", &NodeType::mode),
    vx::field("inputs", &NodeType::inputs),
    vx::field("outputs", &NodeType::outputs),
    vx::field("params", &NodeType::params),
    vx::field("cacheable", &NodeType::cacheable),
    vx::field("is_output", &NodeType::is_output),
    vx::field("requires", &NodeType::requires_models),
    vx::field("expandable", &NodeType::expandable))
VX_RECORD_EXTERN(NodeType)

// The agent listing's row: the 17 row keys, then "ready" (no missing model)
// and "missing_models" (the ids a newly placed card needs that are not ready,
// in the order of its requirements).
vx::Json node_type_agent_row(const NodeType& row, const std::vector<std::string>& missing_models);

struct TemplateNode {
    std::string id;
    std::string type;
    float x = 0;
    float y = 0;
    vx::OrderedMap<vx::Json> params;
    bool operator==(const TemplateNode&) const = default;
};
VX_RECORD(TemplateNode,
    vx::field("id", &TemplateNode::id),
    vx::field("type", &TemplateNode::type),
    vx::field("x", &TemplateNode::x),
    vx::field("y", &TemplateNode::y),
    vx::field("params", &TemplateNode::params))
VX_RECORD_EXTERN(TemplateNode)

using TemplateEdge = EdgeRecord<"TemplateEdge">;
VX_RECORD_EXTERN(TemplateEdge)

// A built-in template, always written whole.
struct FlowTemplate {
    std::string id;
    std::string name;
    std::string description;
    std::string category;
    std::vector<std::string> required_models;
    std::vector<std::string> required_plugins;
    std::vector<TemplateNode> nodes;
    std::vector<TemplateEdge> edges;
    bool operator==(const FlowTemplate&) const = default;
};
VX_RECORD(FlowTemplate,
    vx::field("id", &FlowTemplate::id),
    vx::field("name", &FlowTemplate::name),
    vx::field("description", &FlowTemplate::description),
    vx::field("category", &FlowTemplate::category),
    vx::field("required_models", &FlowTemplate::required_models),
    vx::field("required_plugins", &FlowTemplate::required_plugins),
    vx::field("nodes", &FlowTemplate::nodes),
    vx::field("edges", &FlowTemplate::edges))
VX_RECORD_EXTERN(FlowTemplate)

}  // namespace vx::records
