// The executable flow graph as it travels in JSON: Graph, GraphNode, Edge and
// the NodeDevice enum. Only the JSON forms live here; validation (unique ids,
// known ports, cycles, acceptable devices) belongs to the flow model.
#pragma once

#include "vx/json.h"
#include "vx/record.h"
#include "vx/records/record_name.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vx::records {

enum class NodeDevice { cpu, gpu, cloud };
VX_ENUM(NodeDevice, {NodeDevice::cpu, "cpu"}, {NodeDevice::gpu, "gpu"}, {NodeDevice::cloud, "cloud"})

// Outside input: `id` and `type` come from the front end, agents and saved
// files; code that turns them into paths or process arguments checks them.
struct GraphNode {
    std::string id;
    std::string type;
    vx::OrderedMap<vx::Json> params;  // parameter values, key order kept
    bool enabled = true;
    std::optional<NodeDevice> device;
    uint32_t retries = 0;
    std::optional<uint64_t> timeout_ms;
    bool operator==(const GraphNode&) const = default;
};
// "device" is left out when none, "timeout_ms" written as null; both count as
// defaulted in the array form, so ["id", "type"] is a whole node.
VX_RECORD(GraphNode,
    vx::field("id", &GraphNode::id),
    vx::field("type", &GraphNode::type),
    vx::field("params", &GraphNode::params).defaulted(),
    vx::field("enabled", &GraphNode::enabled).defaulted(),
    vx::field("device", &GraphNode::device).defaulted().omit_if_none(),
    vx::field("retries", &GraphNode::retries).defaulted(),
    vx::field("timeout_ms", &GraphNode::timeout_ms).defaulted())
VX_RECORD_EXTERN(GraphNode)

// One edge: output port `from_port` of node `from` into input port `to_port`
// of node `to`. The graph's Edge, the templates' TemplateEdge and the card
// expansion's SpecEdge; the name is the one read errors show.
template <vx::RecordName Name>
struct EdgeRecord {
    std::string from;
    std::string from_port;
    std::string to;
    std::string to_port;
    bool operator==(const EdgeRecord&) const = default;
};
template <vx::RecordName Name>
constexpr bool json_is_record(const EdgeRecord<Name>*) { return true; }
template <vx::RecordName Name>
const auto& json_record(const EdgeRecord<Name>*) {
    using E = EdgeRecord<Name>;
    static const auto table = vx::record<E>(Name.view(),
        vx::field("from", &E::from),
        vx::field("from_port", &E::from_port),
        vx::field("to", &E::to),
        vx::field("to_port", &E::to_port));
    return table;
}

using Edge = EdgeRecord<"Edge">;
VX_RECORD_EXTERN(Edge)

struct Graph {
    std::vector<GraphNode> nodes;
    std::vector<Edge> edges;
    bool operator==(const Graph&) const = default;
};
VX_RECORD(Graph,
    vx::field("nodes", &Graph::nodes).defaulted(),
    vx::field("edges", &Graph::edges).defaulted())
VX_RECORD_EXTERN(Graph)

}  // namespace vx::records
