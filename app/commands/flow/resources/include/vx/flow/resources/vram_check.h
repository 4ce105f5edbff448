// Memory checks before GPU work: the weight of a model family read from the
// model files on disk, the per-node weight of a graph, and the refusal text
// when the free GPU memory is below weight + a 3 GB runtime margin. Without a
// GPU reading, or without a known weight, nothing is refused. No state: each
// call walks the model folders and queries the GPU anew.
#pragma once

#include "vx/json.h"
#include "vx/records/catalogue_records.h"
#include "vx/records/graph_records.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vx::app {

// Added to every need, in GB (10^9 bytes).
inline constexpr double kVramRuntimeMarginGb = 3.0;

// The largest weight file of a family or worker name, in GB; none for a name
// outside the family table or when no weight file is found.
std::optional<double> worker_weight_gb(std::string_view name);
// The weight of one graph node of type `type` with these params.
std::optional<double> node_weight_gb(const records::NodeType& type, const vx::Json& params);

// The two-line refusal when the first GPU lacks need + 3 GB; none when the
// memory suffices or no reading is available.
std::optional<std::string> vram_shortfall_message(double need_gb, std::string_view title);
// The refusal for a worker job by its worker name ("{name} 模型" as title).
std::optional<std::string> vram_shortfall_for_worker(std::string_view worker);

// The run start check: the heaviest enabled node of those the run executes
// (first in graph order among equals) against the free GPU memory.
std::optional<std::string> check_vram_before_start(const records::Graph& graph,
                                                   std::span<const records::NodeType> node_types,
                                                   const std::optional<std::vector<std::string>>& targets);

}  // namespace vx::app
