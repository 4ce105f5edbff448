// The row that tells the settings page how agents reach the MCP server.
#include "vx/command/rows.h"

#include "vx/mcp/endpoint.h"

namespace vx::command {

Rows mcp_commands() {
    Rows t;
    t.push_back(command("mcp_info", S, [](const Call&) -> Reply { return vx::mcp::mcp_info(); }));
    return t;
}

}  // namespace vx::command
