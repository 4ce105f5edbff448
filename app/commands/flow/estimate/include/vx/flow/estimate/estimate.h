// How long a graph will take and how much video memory its heaviest GPU node
// needs, learnt only from earlier runs on this machine: the durations of the
// node results in every run folder, matched per node type and preferably per
// size-like parameters. Reads history, writes nothing, keeps nothing.
#pragma once

#include "vx/json.h"
#include "vx/kernel/kernel.h"
#include "vx/records/catalogue_records.h"
#include "vx/records/estimate_records.h"
#include "vx/records/graph_records.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vx::app::flow {

// Durations (ms) in the order found: by node type, and by node type "@" the
// size key of the parameters the node ran with.
struct DurationSamples {
    std::map<std::string, std::vector<uint64_t>> by_type;
    std::map<std::string, std::vector<uint64_t>> by_signature;
};

// The samples of every run folder directly under `run_root` that holds a
// readable result.json and graph.json; folders named "graphs" or starting
// with "_" are never read. Anything unreadable only means fewer samples.
DurationSamples collect_duration_samples(const std::filesystem::path& run_root);

// The model weight of a node in GB, or none.
using NodeWeightFn = std::function<std::optional<double>(const records::NodeType&, const vx::Json& params)>;

// The estimate of every node of the (normalised) graph in graph order,
// disabled ones included, with the totals.
records::GraphEstimate estimate_graph(const records::Graph& graph, const std::vector<records::NodeType>& types,
                                      const DurationSamples& samples, const NodeWeightFn& weight);

namespace commands {
// Never fails once the graph has decoded.
std::expected<Json, std::string> flow_estimate(const kernel::Kernel& kernel, records::Graph& graph);
}  // namespace commands

}  // namespace vx::app::flow
