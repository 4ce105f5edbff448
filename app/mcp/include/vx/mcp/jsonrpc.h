// The JSON-RPC side of POST /mcp: one message in, one answer out (or none for
// a notification). Four methods: initialize, ping, tools/list and tools/call;
// a tool call passes the remote-caller policy, then the dispatcher it is
// given, and is audited whatever its outcome.
#pragma once

#include "vx/catalog/path_params.h"
#include "vx/json.h"
#include "vx/mcp/audit.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::mcp {

struct McpState;

// What a tool call gets besides its params.
struct ToolContext {
    ToolCallLog& log;
    bool remote = false;
    const McpState* server = nullptr;  // the serving state: its token, kernel and agent runs
    std::string caller = {};           // the peer's address
};
// The dispatcher: the tool result envelope, or the failure text.
using ToolsCallHandler = std::function<ToolOutcome(const vx::Json& params, ToolContext& context)>;
// Where the paths of the remote caller at an address may lead (catalog::RemoteReach).
using ReachProvider = std::function<catalog::RemoteReach(std::string_view caller)>;
// The path arguments a tool carries inside an argument (the media parameters
// of a graph's nodes), which the policy's table cannot name: those it reads,
// and those it writes.
struct NestedPaths {
    std::vector<std::string> read, written;
};
using NestedPathsProvider = std::function<NestedPaths(std::string_view tool, const vx::Json& arguments)>;

struct RpcContext {
    bool remote = false;
    ToolCallLog& log;
    const ToolsCallHandler& tools_call;  // unset: every call answers "not available"
    const ReachProvider& remote_reach;   // unset: the output folder alone
    const McpState* server = nullptr;
    std::string caller = {};  // the peer's address
};

// The compact answer text; nothing for a notification (a message that is no
// object or has no "id"), which the caller answers 202 with an empty body.
std::optional<std::string> answer_jsonrpc(std::string_view body, const RpcContext& context);

// One "tools/call": the policy for remote callers, the dispatcher, the audit.
ToolOutcome run_tools_call(const vx::Json& params, const RpcContext& context);

}  // namespace vx::mcp
