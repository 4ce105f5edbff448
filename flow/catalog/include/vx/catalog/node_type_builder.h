// Construction of built-in node-type records: the constructor with the
// catalogue-wide defaults and the builder steps that replace the model list
// and the ports. The catalogue contents themselves live in the data file
// read by builtin_node_types.h.
#pragma once

#include "vx/records/catalogue_records.h"

#include <array>
#include <string_view>
#include <vector>

namespace vx::catalog {

// The category whose types are listed in the advanced tier, byte for byte.
inline constexpr std::string_view kAdvancedCategory = "进阶算子";

// A record with the five given texts and every other field at its default:
// tier advanced only for kAdvancedCategory, device gpu, devices [cpu, gpu],
// mode session, params {"type": "object", "properties": {}}, cacheable true,
// everything else empty or false. Nothing is checked.
records::NodeType node_type_new(std::string_view key, std::string_view worker,
                                std::string_view capability, std::string_view title,
                                std::string_view category);

// `requires` replaced by copies of the ids, in order (the old list dropped).
records::NodeType node_type_requires_1(records::NodeType node, const std::array<std::string_view, 1>& ids);
records::NodeType node_type_requires_2(records::NodeType node, const std::array<std::string_view, 2>& ids);
records::NodeType node_type_requires_4(records::NodeType node, const std::array<std::string_view, 4>& ids);

// `inputs` and `outputs` replaced by the given lists.
records::NodeType node_type_with_ports(records::NodeType node, std::vector<records::Port> inputs,
                                       std::vector<records::Port> outputs);

}  // namespace vx::catalog
