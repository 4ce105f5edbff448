// The graph records as they are read and written: the GraphIssue record that
// validation returns, the named readers and writers of Graph, GraphNode and
// Edge, the enumeration spellings, and the copy of a flow template into a
// graph. The record structs themselves live in vx/records.
#pragma once

#include "vx/json.h"
#include "vx/record.h"
#include "vx/records/catalogue_records.h"
#include "vx/records/graph_records.h"
#include "vx/records/model_records.h"
#include "vx/records/run_records.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::graph {

using records::Edge;
using records::Graph;
using records::GraphNode;
using records::ModelReadiness;
using records::NodeDevice;
using records::NodeMode;
using records::NodeTier;
using records::NodeType;
using records::Port;
using records::PortType;
using records::RunStatus;

enum class IssueLevel { error, warning };
VX_ENUM(IssueLevel, {IssueLevel::error, "error"}, {IssueLevel::warning, "warning"})

// One finding of validation. Written "level", "node", "message"; "node" is
// left out when the finding is about an edge or the whole graph.
struct GraphIssue {
    std::string message;
    std::optional<std::string> node;
    IssueLevel level = IssueLevel::error;
    bool operator==(const GraphIssue&) const = default;
};
VX_RECORD(GraphIssue,
    vx::field("level", &GraphIssue::level),
    vx::field("node", &GraphIssue::node).omit_if_none(),
    vx::field("message", &GraphIssue::message))
VX_RECORD_EXTERN(GraphIssue)

// Readers: a whole document or nothing, with the codec's error text.
std::expected<Graph, std::string> graph_from_value(const vx::Json& value);
std::expected<Graph, std::string> deserialize_graph(std::string_view text);

// Writers. The pretty form is the run folder's "graph.json".
std::string graph_to_json_pretty(const Graph& graph);
vx::Json graph_to_json_value(const Graph& graph);
vx::Json graph_node_to_json_value(const GraphNode& node);
vx::Json edge_to_json_value(const Edge& edge);
vx::Json graph_issue_to_json_value(const GraphIssue& issue);
std::string graph_issues_to_json(const std::vector<GraphIssue>& issues);

// Enumeration spellings; a reader refuses any other string and names the
// accepted ones.
std::expected<PortType, std::string> port_type_from_str(std::string_view name);
std::string_view serialize_port_type(PortType value);
std::string_view serialize_node_device(NodeDevice value);
std::expected<NodeDevice, std::string> node_device_from_str(std::string_view name);
std::string_view serialize_node_mode(NodeMode value);
std::expected<NodeMode, std::string> node_mode_from_str(std::string_view name);
std::string_view serialize_node_tier(NodeTier value);
std::expected<NodeTier, std::string> node_tier_from_str(std::string_view name);
std::string_view serialize_run_status(RunStatus value);
std::expected<RunStatus, std::string> run_status_from_str(std::string_view name);
std::string_view serialize_model_readiness(ModelReadiness value);
std::expected<ModelReadiness, std::string> model_readiness_from_str(std::string_view name);
std::string_view serialize_issue_level(IssueLevel value);
std::expected<IssueLevel, std::string> issue_level_from_str(std::string_view name);

// A built-in template as a runnable graph: ids, types and params copied,
// every node enabled with no device, no retries and no time limit; canvas
// positions dropped; order kept.
Graph graph_from_template(const std::vector<records::TemplateNode>& nodes,
                          const std::vector<records::TemplateEdge>& edges);

}  // namespace vx::graph
