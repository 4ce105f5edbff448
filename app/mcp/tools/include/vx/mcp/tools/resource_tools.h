// The tool arms over models, plugins and worker services that answer at
// once: the model and plugin lists, the running services, stopping them,
// ending a leftover or GPU process of ours, the running downloads and installs,
// and
// cancelling a model download or a plugin install. Each goes through the
// command the window uses, so both see the same registries.
#pragma once

#include "vx/json.h"
#include "vx/mcp/jsonrpc.h"

namespace vx::mcp::tools {

ToolOutcome list_models_tool(const vx::Json& args, ToolContext& context);
ToolOutcome list_plugins_tool(const vx::Json& args, ToolContext& context);
ToolOutcome list_services_tool(const vx::Json& args, ToolContext& context);
ToolOutcome stop_service_tool(const vx::Json& args, ToolContext& context);
ToolOutcome stop_all_services_tool(const vx::Json& args, ToolContext& context);
ToolOutcome kill_process_tool(const vx::Json& args, ToolContext& context);
ToolOutcome list_downloads_tool(const vx::Json& args, ToolContext& context);
ToolOutcome cancel_download_tool(const vx::Json& args, ToolContext& context);
ToolOutcome cancel_install_tool(const vx::Json& args, ToolContext& context);

}  // namespace vx::mcp::tools
