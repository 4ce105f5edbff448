// The tool arms over the machine's resources: the model and plugin lists,
// downloads and installs (started in the background, listed, cancelled), the
// running services and stopping them, ending a leftover or GPU process of
// ours, the hardware snapshot and VRAM budget, and flow packages. Each goes
// through the body the window uses, so both see the same registries.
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
ToolOutcome download_model_tool(const vx::Json& args, ToolContext& context);
ToolOutcome install_plugin_tool(const vx::Json& args, ToolContext& context);
ToolOutcome get_hardware_tool(const vx::Json& args, ToolContext& context);
ToolOutcome set_vram_budget_tool(const vx::Json& args, ToolContext& context);
ToolOutcome export_package_tool(const vx::Json& args, ToolContext& context);
ToolOutcome import_package_tool(const vx::Json& args, ToolContext& context);

}  // namespace vx::mcp::tools
