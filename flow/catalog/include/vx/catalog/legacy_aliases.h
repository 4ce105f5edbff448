// Node-type keys of older flows and the keys that replace them, with the model
// family that some old keys implied. Exact, whole-key matches only.
#pragma once

#include <optional>
#include <string_view>

namespace vx::catalog {

struct LegacyAlias {
    std::string_view current_key;
    std::optional<std::string_view> model;  // the implied params "model"
    bool operator==(const LegacyAlias&) const = default;
};

std::optional<LegacyAlias> legacy_node_type_alias(std::string_view key);

}  // namespace vx::catalog
