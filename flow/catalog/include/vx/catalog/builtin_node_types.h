// The 66 built-in node types in catalogue order. The contents come from the
// embedded data file (each type's differences from the constructor defaults),
// parsed once; the records are built anew on every call.
#pragma once

#include "vx/records/catalogue_records.h"

#include <string>
#include <string_view>
#include <vector>

namespace vx::catalog {

// A new list of the built-in records, descriptions filled in. Cannot fail:
// the data is compiled in and checked when first read (a broken data file
// stops the program with the reason).
std::vector<records::NodeType> builtin_node_types();

// The full listing as the node-type list command returns it (compact JSON
// array of the 17-key rows).
std::string builtin_node_types_listing();

// The embedded data text (generated at build time).
std::string_view builtin_node_types_data();

}  // namespace vx::catalog
