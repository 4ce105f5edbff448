// The tool arms over the asset library, the LLM settings and the output
// clean-up: listing, scanning, importing into and deleting from the workspace
// folder, reading or moving that folder, the settings view that never shows
// the API key, single-setting changes, and the cache clean-up.
#pragma once

#include "vx/json.h"
#include "vx/kernel/settings.h"
#include "vx/mcp/jsonrpc.h"

namespace vx::mcp::tools {

// {"llm_api_key_set", "llm_api_key_hint" (the last four characters, or
// null under four), "llm_model", "llm_base_url"}: the key itself stays out.
vx::Json settings_view(const kernel::AppSettings& settings);

ToolOutcome list_workspace_tool(const vx::Json& args, ToolContext& context);
ToolOutcome scan_workspace_tool(const vx::Json& args, ToolContext& context);
ToolOutcome import_assets_tool(const vx::Json& args, ToolContext& context);
ToolOutcome delete_asset_tool(const vx::Json& args, ToolContext& context);
ToolOutcome workspace_path_tool(const vx::Json& args, ToolContext& context);
ToolOutcome get_settings_tool(const vx::Json& args, ToolContext& context);
ToolOutcome set_llm_settings_tool(const vx::Json& args, ToolContext& context);
ToolOutcome cleanup_cache_tool(const vx::Json& args, ToolContext& context);

}  // namespace vx::mcp::tools
