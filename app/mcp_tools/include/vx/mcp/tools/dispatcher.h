// The tool-call dispatcher: one "tools/call" params value to the MCP tool
// result {"content":[{"type":"text","text":…}],"isError":false}, or the
// failure text. The argument check comes first, then the exact name match,
// then the tool's arm.
#pragma once

#include "vx/kernel/kernel.h"
#include "vx/mcp/jsonrpc.h"
#include "vx/mcp/server.h"

#include <string_view>
#include <vector>

namespace vx::mcp::tools {

ToolOutcome handle_tools_call(const vx::Json& params, ToolContext& context);
// The success envelope around a tool's value, written as compact JSON text.
vx::Json tool_result(const vx::Json& value);

// All 58 tool names in catalogue order.
std::vector<std::string_view> tool_names();

// Gives the server its dispatcher, the kernel whose settings it reads, the
// folders remote paths must stay in (the data home and the workspace folder
// of `kernel`) and the media paths inside a submitted graph.
void install_tools(McpState& state, const kernel::Kernel& kernel);

}  // namespace vx::mcp::tools
