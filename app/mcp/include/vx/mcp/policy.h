// What a remote caller (a peer other than loopback) may do with the tools:
// one table names each tool's class and its path arguments. Admin tools need
// VEXLUME_MCP_REMOTE_ADMIN=1; the package export stays in the output folder;
// every path argument must resolve, links followed, into the caller's reach
// (catalog::remote_access: the user's places of the data home's layout and
// the workspace, never a place of the program's). With remote admin on
// every path passes. Loopback callers are not checked here.
#pragma once

#include "vx/json.h"
#include "vx/mcp/jsonrpc.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::mcp {

// VEXLUME_MCP_REMOTE_ADMIN is exactly "1".
bool remote_admin_enabled();

// Where the package export writes `path`: a relative one in the output folder.
std::filesystem::path export_target(const std::filesystem::path& path);

// Where the paths of the remote caller at `caller` may lead: the provider's
// reach, else the user's places of the data home's layout alone.
catalog::RemoteReach remote_reach(const ReachProvider& provider, std::string_view caller);

// The refusal of a remote vexlume_export_package call whose "path" (a
// relative one taken in the output folder, as the export does) is not in
// the output folder (none with remote admin, or for any other tool).
std::optional<std::string> check_remote_admin_path(std::string_view tool, const vx::Json& arguments);

// The whole policy for a remote call (none with remote admin on): the admin
// class, then the export rule, then the path arguments (the table's, then
// those `nested` inside an argument, such as the path parameters of a
// graph's nodes) against the reach, then the places `nested` writes.
std::optional<std::string> check_remote_call(std::string_view tool, const vx::Json& arguments,
                                             const catalog::RemoteReach& reach, const NestedPaths& nested = {});

// The path arguments the table names for `tool` (a text, or each text of a
// list; the package export's relative path joined to the output folder).
std::vector<std::string> remote_path_arguments(std::string_view tool, const vx::Json& arguments);

}  // namespace vx::mcp
