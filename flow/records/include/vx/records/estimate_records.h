// How long a graph will take and how much video memory it needs
// (NodeEstimate, GraphEstimate), and the pure rules behind them: which node
// results are samples, the size key of a node's parameters, the median and
// the graph totals. Collecting the samples from run folders is the runner's.
#pragma once

#include "vx/json.h"
#include "vx/record.h"
#include "vx/records/graph_records.h"
#include "vx/records/run_records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::records {

struct NodeEstimate {
    std::string node_id;
    std::string node_type;
    std::string title;
    std::optional<uint64_t> ms;  // null without samples
    uint32_t samples = 0;
    bool exact = false;
    NodeDevice device = NodeDevice::gpu;
    std::optional<double> vram_gb;  // null when unknown or not finite
    bool operator==(const NodeEstimate&) const = default;
};
VX_RECORD(NodeEstimate,
    vx::field("nodeId", &NodeEstimate::node_id),
    vx::field("nodeType", &NodeEstimate::node_type),
    vx::field("title", &NodeEstimate::title),
    vx::field("ms", &NodeEstimate::ms),
    vx::field("samples", &NodeEstimate::samples),
    vx::field("exact", &NodeEstimate::exact),
    vx::field("device", &NodeEstimate::device),
    vx::field("vramGb", &NodeEstimate::vram_gb))
VX_RECORD_EXTERN(NodeEstimate)

struct GraphEstimate {
    uint64_t total_ms = 0;
    std::vector<NodeEstimate> nodes;
    uint32_t known = 0;
    uint32_t unknown = 0;
    double peak_vram_gb = 0.0;
    uint32_t gpu_count = 0;
    uint32_t cpu_count = 0;
    uint32_t cloud_count = 0;
    bool operator==(const GraphEstimate&) const = default;
};
VX_RECORD(GraphEstimate,
    vx::field("totalMs", &GraphEstimate::total_ms),
    vx::field("nodes", &GraphEstimate::nodes),
    vx::field("known", &GraphEstimate::known),
    vx::field("unknown", &GraphEstimate::unknown),
    vx::field("peakVramGb", &GraphEstimate::peak_vram_gb),
    vx::field("gpuCount", &GraphEstimate::gpu_count),
    vx::field("cpuCount", &GraphEstimate::cpu_count),
    vx::field("cloudCount", &GraphEstimate::cloud_count))
VX_RECORD_EXTERN(GraphEstimate)

// A result counts as a duration sample when it ran (succeeded, not from the
// cache) and took some time.
bool is_duration_sample(const NodeResult& result);
// "width=512,height=512,steps=20": those of width, height, frames, segments
// and steps that the params hold, in that order, values as compact JSON.
std::string size_key(const vx::OrderedMap<vx::Json>& params);
// "{type}@{size key}": the key under which exact samples are filed.
std::string exact_sample_key(std::string_view node_type, const vx::OrderedMap<vx::Json>& params);
// The sample at index n/2 of the ascending samples; none when there are none.
std::optional<uint64_t> median_ms(std::vector<uint64_t> samples);
// The graph totals over per-node estimates given in graph order.
GraphEstimate summarize_estimate(std::vector<NodeEstimate> nodes);

}  // namespace vx::records
