// Run estimates: gathering duration samples from the run folders and the
// per-node median, device and weight that make up the estimate.
#include "vx/flow/estimate/estimate.h"

#include "vx/flow/resources/vram_check.h"
#include "vx/flow/plugins/plugins.h"
#include "vx/shell/output_dirs.h"
#include "vx/file.h"
#include "vx/read_limits.h"
#include "vx/graph/graph_json.h"
#include "vx/graph/normalize.h"
#include "vx/record.h"

#include <algorithm>
#include <unordered_map>

namespace vx::app::flow {

namespace fs = std::filesystem;
using records::GraphEstimate;
using records::NodeDevice;
using records::NodeEstimate;
using records::NodeType;

namespace {

// Turns earlier run folders into duration samples and those samples into an estimate per node. The
// command normalises the graph, collects samples with collect_duration_samples, which calls
// add_run_samples per folder, and hands them to estimate_graph with the node types. Each accepted
// result is filed under its type and, if the run's graph holds its node, also under type plus size
// key; the estimate tries the narrower key first. A folder contributes nothing unless both JSON
// files read and decode.
void add_run_samples(const fs::path& folder, DurationSamples& out) {
    const auto result_text = vx::read_file(folder / "result.json", vx::read_limits::kJsonDocument);
    const auto graph_text = vx::read_file(folder / "graph.json", vx::read_limits::kGraph);
    if (!result_text || !graph_text) return;
    const auto outcome = vx::from_json_text<records::RunOutcome>(*result_text);
    const auto graph = graph::deserialize_graph(*graph_text);
    if (!outcome || !graph) return;
    std::unordered_map<std::string, std::string> signature;
    // Results carry no parameters here, so size keys come from the graph by node id. If an id
    // occurs twice, the last node wins.
    for (const auto& node : graph->nodes) signature.insert_or_assign(node.id, records::size_key(node.params));
    for (const auto& result : outcome->nodes) {
        if (!records::is_duration_sample(result)) continue;
        // The type sample is stored before the node lookup, so a result whose node is absent from
        // the graph still counts for its type.
        out.by_type[result.node_type].push_back(result.elapsed_ms);
        if (auto it = signature.find(result.node_id); it != signature.end())
            out.by_signature[result.node_type + "@" + it->second].push_back(result.elapsed_ms);
    }
}

}  // namespace

DurationSamples collect_duration_samples(const fs::path& run_root) {
    DurationSamples out;
    std::error_code ec;
    fs::directory_iterator it(run_root, ec);
    if (ec) return out;
    for (const auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path folder = it->path();
        // A separate error code keeps a failed check on one entry from ending the scan; that entry
        // is just skipped.
        std::error_code ec2;
        if (!fs::is_directory(folder, ec2)) continue;
        const std::string name = folder.filename().string();
        if (name.starts_with('_') || name == "graphs") continue;
        add_run_samples(folder, out);
    }
    return out;
}

GraphEstimate estimate_graph(const records::Graph& graph, const std::vector<NodeType>& types,
                             const DurationSamples& samples, const NodeWeightFn& weight) {
    std::vector<NodeEstimate> nodes;
    nodes.reserve(graph.nodes.size());
    for (const auto& node : graph.nodes) {
        NodeEstimate e;
        e.node_id = node.id;
        e.node_type = node.type;
        // Points into samples rather than copying the durations; null means no history for this
        // node.
        const std::vector<uint64_t>* found = nullptr;
        // This key must equal the type, "@" and size key text built in add_run_samples, or no node
        // would ever match exactly.
        if (auto it = samples.by_signature.find(records::exact_sample_key(node.type, node.params));
            it != samples.by_signature.end() && !it->second.empty()) {
            found = &it->second;
            e.exact = true;
        } else if (auto it2 = samples.by_type.find(node.type); it2 != samples.by_type.end() && !it2->second.empty()) {
            found = &it2->second;
        }
        const auto type = std::find_if(types.begin(), types.end(), [&](const NodeType& t) { return t.key == node.type; });
        const bool known_type = type != types.end();
        e.title = known_type ? type->title : node.type;
        // The node's own device wins, then the device of its type; an unknown type counts as GPU.
        e.device = node.device ? *node.device : known_type ? type->device : NodeDevice::gpu;
        // An empty weight function is allowed and leaves vram_gb unset, as does an unknown type.
        if (known_type && weight) e.vram_gb = weight(*type, vx::to_json_value(node.params));
        if (found) {
            e.ms = records::median_ms(*found);
            e.samples = static_cast<uint32_t>(found->size());
        }
        nodes.push_back(std::move(e));
    }
    return records::summarize_estimate(std::move(nodes));
}

namespace commands {

std::expected<Json, std::string> flow_estimate(const kernel::Kernel& kernel, records::Graph& graph) {
    // Changes the caller's graph in place, and must come first because the sample lookup uses the
    // node parameters.
    graph::normalize_graph(graph);
    const auto samples = collect_duration_samples(flow_output_dir());
    const auto types = load_node_types(kernel);
    return vx::to_json_value(estimate_graph(graph, types, samples, &app::node_weight_gb));
}

}  // namespace commands

}  // namespace vx::app::flow
