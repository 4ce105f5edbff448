// Shared help texts of the built-in parameters, keyed by node-type key and
// parameter name, and the pass that fills them into the finished catalogue.
// Plugin node types never go through the pass.
#pragma once

#include "vx/records/catalogue_records.h"

#include <optional>
#include <string_view>
#include <vector>

namespace vx::catalog {

// The shared text for one (node-type key, parameter name) pair, exact match
// on both, or nothing.
std::optional<std::string_view> shared_param_description(std::string_view type_key,
                                                         std::string_view param);

// For every property object of every record's params["properties"] whose
// "description" is missing, not a string or blank (Unicode white space
// only), sets the shared text when there is one. A missing key is appended;
// an existing one keeps its place. Anything not shaped so is left alone.
void fill_param_descriptions(std::vector<records::NodeType>& types);

// True when `s` holds a code point that is not Unicode white space.
bool has_visible_text(std::string_view s);

// Every pair of the shared table, in table order (for consistency checks).
struct SharedDescription {
    std::string_view type_key;
    std::string_view param;
    std::string_view text;
};
const std::vector<SharedDescription>& shared_param_descriptions();

}  // namespace vx::catalog
