// The editor's flow document (FlowDoc with FlowGroupDoc, ExpandedFromDoc and
// Viewport) as it is read from the front end, agents, saved graphs and
// packages, and the expansion of a composite card (ExpandedSpec, SpecNode,
// SpecEdge, SpecPortMap), which is only written.
#pragma once

#include "vx/json.h"
#include "vx/record.h"
#include "vx/records/graph_records.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace vx::records {

struct FlowGroupDoc {
    std::string id;
    std::string title;
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;
    bool operator==(const FlowGroupDoc&) const = default;
};
VX_RECORD(FlowGroupDoc,
    vx::field("id", &FlowGroupDoc::id),
    vx::field("title", &FlowGroupDoc::title).defaulted(),
    vx::field("x", &FlowGroupDoc::x),
    vx::field("y", &FlowGroupDoc::y),
    vx::field("width", &FlowGroupDoc::width),
    vx::field("height", &FlowGroupDoc::height))
VX_RECORD_EXTERN(FlowGroupDoc)

struct ExpandedFromDoc {
    std::string id;
    std::string key;
    vx::OrderedMap<vx::Json> params;
    float x = 0;
    float y = 0;
    bool collapse_at = false;
    bool operator==(const ExpandedFromDoc&) const = default;
};
VX_RECORD(ExpandedFromDoc,
    vx::field("id", &ExpandedFromDoc::id),
    vx::field("key", &ExpandedFromDoc::key),
    vx::field("params", &ExpandedFromDoc::params).defaulted(),
    vx::field("x", &ExpandedFromDoc::x).defaulted(),
    vx::field("y", &ExpandedFromDoc::y).defaulted(),
    vx::field("collapseAt", &ExpandedFromDoc::collapse_at).defaulted())
VX_RECORD_EXTERN(ExpandedFromDoc)

struct Viewport {
    float x = 0;
    float y = 0;
    float zoom = 0;
    bool operator==(const Viewport&) const = default;
};
VX_RECORD(Viewport,
    vx::field("x", &Viewport::x),
    vx::field("y", &Viewport::y),
    vx::field("zoom", &Viewport::zoom))
VX_RECORD_EXTERN(Viewport)

// The maps are keyed by node id (any text; not checked against the graph)
// and their entry order carries no meaning. Outside input: the mask-base
// paths, and the node ids and graph as in Graph.
struct FlowDoc {
    Graph graph;
    vx::OrderedMap<std::array<float, 2>> positions;  // [x, y]
    vx::OrderedMap<std::array<float, 2>> sizes;      // [width, height], 0 = not set
    vx::OrderedMap<std::string> mask_bases;          // picture paths
    std::vector<FlowGroupDoc> groups;
    vx::OrderedMap<ExpandedFromDoc> expanded_from;
    vx::OrderedMap<std::vector<std::string>> exposed;
    std::optional<Viewport> viewport;  // written as null when none
    bool operator==(const FlowDoc&) const = default;
};
VX_RECORD(FlowDoc,
    vx::field("graph", &FlowDoc::graph),
    vx::field("positions", &FlowDoc::positions).defaulted(),
    vx::field("sizes", &FlowDoc::sizes).defaulted(),
    vx::field("maskBases", &FlowDoc::mask_bases).alias("mask_bases").defaulted(),
    vx::field("groups", &FlowDoc::groups).defaulted(),
    vx::field("expandedFrom", &FlowDoc::expanded_from).defaulted(),
    vx::field("exposed", &FlowDoc::exposed).defaulted(),
    vx::field("viewport", &FlowDoc::viewport).defaulted())
VX_RECORD_EXTERN(FlowDoc)

struct SpecNode {
    std::string suffix;
    std::string node_type;
    vx::OrderedMap<vx::Json> params;
    bool operator==(const SpecNode&) const = default;
};
VX_RECORD(SpecNode,
    vx::field("suffix", &SpecNode::suffix),
    vx::field("node_type", &SpecNode::node_type),
    vx::field("params", &SpecNode::params))
VX_RECORD_EXTERN(SpecNode)

// Only written, so no read error names it: the graph's edge record.
using SpecEdge = Edge;

struct SpecPortMap {
    std::string port;
    std::string suffix;
    std::string node_port;
    bool operator==(const SpecPortMap&) const = default;
};
VX_RECORD(SpecPortMap,
    vx::field("port", &SpecPortMap::port),
    vx::field("suffix", &SpecPortMap::suffix),
    vx::field("node_port", &SpecPortMap::node_port))
VX_RECORD_EXTERN(SpecPortMap)

// The operator chain of an expanded card; every list always written.
struct ExpandedSpec {
    std::vector<SpecNode> nodes;
    std::vector<SpecEdge> edges;
    std::vector<SpecPortMap> inputs;
    std::vector<SpecPortMap> outputs;
    bool operator==(const ExpandedSpec&) const = default;
};
VX_RECORD(ExpandedSpec,
    vx::field("nodes", &ExpandedSpec::nodes),
    vx::field("edges", &ExpandedSpec::edges),
    vx::field("inputs", &ExpandedSpec::inputs),
    vx::field("outputs", &ExpandedSpec::outputs))
VX_RECORD_EXTERN(ExpandedSpec)

}  // namespace vx::records
