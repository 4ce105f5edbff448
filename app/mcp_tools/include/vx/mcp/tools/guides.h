// The four built-in guides an agent reads through vexlume_get_guide: how to
// write prompts for the two video model families and how to drive the
// program through its tools. Constant Chinese Markdown compiled in.
#pragma once

#include "vx/json.h"
#include "vx/mcp/jsonrpc.h"

#include <array>
#include <optional>
#include <string_view>

namespace vx::mcp::tools {

inline constexpr std::array<std::string_view, 4> kGuideTopics = {"prompt", "ltx", "h3", "usage"};

// The document of the topic (exact, case-sensitive), or nothing.
std::optional<std::string_view> guide_document(std::string_view topic);

ToolOutcome get_guide_tool(const vx::Json& args, ToolContext& context);

}  // namespace vx::mcp::tools
