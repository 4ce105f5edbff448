// The row that tells the page how agents reach the MCP server (not built yet).
#include "vx/command/rows.h"

namespace vx::command {

Rows mcp_commands() {
    Rows t;
    t.push_back(command("mcp_info", S, todo));
    return t;
}

}  // namespace vx::command
