// The rules behind a graph estimate: which node results are duration
// samples, the size key that files exact samples, the median, and the totals
// of a GraphEstimate. Reading run folders is the runner's.
#include "vx/records/estimate_records.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace vx::records {

bool is_duration_sample(const NodeResult& result) {
    return result.status == NodeStatus::succeeded && !result.cached && result.elapsed_ms > 0;
}

std::string size_key(const vx::OrderedMap<vx::Json>& params) {
    static constexpr std::array<std::string_view, 5> kSizeParams = {"width", "height", "frames",
                                                                    "segments", "steps"};
    std::string key;
    for (auto name : kSizeParams) {
        const vx::Json* value = params.get(name);
        if (!value) continue;
        if (!key.empty()) key += ',';
        key.append(name);
        key += '=';
        key += vx::json::write(*value);
    }
    return key;
}

std::string exact_sample_key(std::string_view node_type, const vx::OrderedMap<vx::Json>& params) {
    std::string key(node_type);
    key += '@';
    key += size_key(params);
    return key;
}

std::optional<uint64_t> median_ms(std::vector<uint64_t> samples) {
    if (samples.empty()) return std::nullopt;
    auto mid = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
    std::nth_element(samples.begin(), mid, samples.end());
    return *mid;
}

GraphEstimate summarize_estimate(std::vector<NodeEstimate> nodes) {
    GraphEstimate out;
    for (const auto& n : nodes) {
        if (n.ms) {
            out.total_ms += *n.ms;
            ++out.known;
        } else {
            ++out.unknown;
        }
        switch (n.device) {
            case NodeDevice::gpu:
                ++out.gpu_count;
                // NaN never wins; an infinite need makes the peak infinite (written as null).
                if (n.vram_gb && *n.vram_gb > out.peak_vram_gb) out.peak_vram_gb = *n.vram_gb;
                break;
            case NodeDevice::cpu: ++out.cpu_count; break;
            case NodeDevice::cloud: ++out.cloud_count; break;
        }
    }
    out.nodes = std::move(nodes);
    return out;
}

// The readers and writers of the records declared in the header.
VX_RECORD_INSTANTIATE(NodeEstimate)
VX_RECORD_INSTANTIATE(GraphEstimate)

}  // namespace vx::records
