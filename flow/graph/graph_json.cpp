// Named readers and writers of the graph records over the record codec, the
// enumeration spellings and the copy of a flow template into a graph. The
// codec owns every failure text; nothing here repairs a document.
#include "vx/graph/graph_json.h"

namespace vx::graph {
namespace {

// The codec's reader of a bare enumeration string, so an unknown name fails
// with the same text as inside a record (the accepted names listed).
template <class E>
std::expected<E, std::string> enum_from_str(std::string_view name) {
    return vx::from_json_value<E>(vx::Json(std::string(name)));
}

}  // namespace

std::expected<Graph, std::string> graph_from_value(const vx::Json& value) {
    return vx::from_json_value<Graph>(value);
}

std::expected<Graph, std::string> deserialize_graph(std::string_view text) {
    return vx::from_json_text<Graph>(text);
}

std::string graph_to_json_pretty(const Graph& graph) { return vx::to_json_text_pretty(graph); }
vx::Json graph_to_json_value(const Graph& graph) { return vx::to_json_value(graph); }
vx::Json graph_node_to_json_value(const GraphNode& node) { return vx::to_json_value(node); }
vx::Json edge_to_json_value(const Edge& edge) { return vx::to_json_value(edge); }
vx::Json graph_issue_to_json_value(const GraphIssue& issue) { return vx::to_json_value(issue); }
std::string graph_issues_to_json(const std::vector<GraphIssue>& issues) {
    return vx::to_json_text(issues);
}

std::expected<PortType, std::string> port_type_from_str(std::string_view name) {
    return enum_from_str<PortType>(name);
}
std::string_view serialize_port_type(PortType value) { return vx::enum_name(value); }
std::string_view serialize_node_device(NodeDevice value) { return vx::enum_name(value); }
std::expected<NodeDevice, std::string> node_device_from_str(std::string_view name) {
    return enum_from_str<NodeDevice>(name);
}
std::string_view serialize_node_mode(NodeMode value) { return vx::enum_name(value); }
std::expected<NodeMode, std::string> node_mode_from_str(std::string_view name) {
    return enum_from_str<NodeMode>(name);
}
std::string_view serialize_node_tier(NodeTier value) { return vx::enum_name(value); }
std::expected<NodeTier, std::string> node_tier_from_str(std::string_view name) {
    return enum_from_str<NodeTier>(name);
}
std::string_view serialize_run_status(RunStatus value) { return vx::enum_name(value); }
std::expected<RunStatus, std::string> run_status_from_str(std::string_view name) {
    return enum_from_str<RunStatus>(name);
}
std::string_view serialize_model_readiness(ModelReadiness value) { return vx::enum_name(value); }
std::expected<ModelReadiness, std::string> model_readiness_from_str(std::string_view name) {
    return enum_from_str<ModelReadiness>(name);
}
std::string_view serialize_issue_level(IssueLevel value) { return vx::enum_name(value); }
std::expected<IssueLevel, std::string> issue_level_from_str(std::string_view name) {
    return enum_from_str<IssueLevel>(name);
}

Graph graph_from_template(const std::vector<records::TemplateNode>& nodes,
                          const std::vector<records::TemplateEdge>& edges) {
    Graph g;
    g.nodes.reserve(nodes.size());
    for (const auto& n : nodes) {
        GraphNode node;
        node.id = n.id;
        node.type = n.type;
        node.params = n.params;
        g.nodes.push_back(std::move(node));
    }
    g.edges.reserve(edges.size());
    for (const auto& e : edges) g.edges.push_back(Edge{e.from, e.from_port, e.to, e.to_port});
    return g;
}

// The readers and writers of the records declared in the header.
VX_RECORD_INSTANTIATE(GraphIssue)

}  // namespace vx::graph
