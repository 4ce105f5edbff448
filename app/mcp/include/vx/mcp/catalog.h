// The catalogue of tools that "tools/list" sends agents: 58 entries read once
// from the embedded data file (the shared graph schema copied into each tool
// that takes a graph), the prebuilt text of the answer, and the argument check
// that refuses keys a tool's schema does not declare.
#pragma once

#include "vx/json.h"

#include <optional>
#include <string>
#include <string_view>

namespace vx::mcp {

// A fresh array of the 58 entries in catalogue order; every build is the same.
vx::Json build_tools_list();
// The same array built once, on first use.
const vx::Json& tools_list();
// The compact text of {"tools": tools_list()}: the "tools/list" result.
const std::string& tools_list_result_text();

// Nothing when the call may go on; else "{tool} 不认参数「…」；可用参数：…".
// Only argument keys outside the tool's "properties" are refused: arguments
// that are no object or an empty one, and tools not in the catalogue, pass.
std::optional<std::string> validate_tool_arguments(std::string_view tool, const vx::Json& arguments);

}  // namespace vx::mcp
