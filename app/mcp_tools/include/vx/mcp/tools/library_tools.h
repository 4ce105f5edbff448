// The tool arms over the user's workflow library and the graph checks: saved
// graphs (list, read, save, delete, rename), card expansion, the node-type
// catalogue with local model readiness, validation, dependency check,
// estimate, the built-in templates and prompt rendering from slots. Each
// calls the front end's command body.
#pragma once

#include "vx/json.h"
#include "vx/mcp/jsonrpc.h"

namespace vx::mcp::tools {

ToolOutcome list_graphs_tool(const vx::Json& args, ToolContext& context);
ToolOutcome get_graph_tool(const vx::Json& args, ToolContext& context);
ToolOutcome save_graph_tool(const vx::Json& args, ToolContext& context);
ToolOutcome delete_graph_tool(const vx::Json& args, ToolContext& context);
ToolOutcome rename_graph_tool(const vx::Json& args, ToolContext& context);
ToolOutcome expand_spec_tool(const vx::Json& args, ToolContext& context);

ToolOutcome list_node_types_tool(const vx::Json& args, ToolContext& context);
ToolOutcome validate_graph_tool(const vx::Json& args, ToolContext& context);
ToolOutcome check_graph_tool(const vx::Json& args, ToolContext& context);
ToolOutcome estimate_graph_tool(const vx::Json& args, ToolContext& context);
ToolOutcome list_templates_tool(const vx::Json& args, ToolContext& context);
ToolOutcome render_prompt_tool(const vx::Json& args, ToolContext& context);

}  // namespace vx::mcp::tools
