// Bringing the MCP endpoint up at start: the token, the check for a live
// earlier instance, the bound listener on the first free port of eight, the
// discovery file that tells agents where to connect; and what the settings
// page and download links read back from that file.
#pragma once

#include "vx/http/listener.h"
#include "vx/json.h"
#include "vx/mcp/config.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace vx::mcp {

// The listening socket and its binding are the HTTP layer's.
using vx::http::bind_listener;
using vx::http::lan_ipv4_address;
using vx::http::Listener;

struct Published {
    std::string token;
    std::shared_ptr<Listener> listener;
    McpConfig config;
};
struct NoEndpoint {};
struct LiveInstance {};
using EndpointOutcome = std::variant<Published, NoEndpoint, LiveInstance>;

// $APPDATA/vexlume/mcp.json when APPDATA is set, else mcp.json in the
// program's config folder (${XDG_CONFIG_HOME:-~/.config}/vexlume).
std::optional<std::filesystem::path> mcp_discovery_path();
struct PreviousDiscovery {
    std::uint16_t port = 0;
    std::string token;
    std::optional<std::int64_t> pid;
};
std::optional<PreviousDiscovery> read_previous_discovery();

EndpointOutcome publish_mcp_endpoint(const McpConfig& config);

// The "initialize" answer: a protocol version given as a text is echoed unchanged, else "2025-06-18".
vx::Json initialize_result(const vx::Json& params);
// The discovery file's object with "lan_ip" set; null without a readable file.
vx::Json mcp_info();
// VEXLUME_MCP_PUBLIC_BASE (trimmed, no trailing "/"), else "http://host:port"
// of the listener this process bound (0.0.0.0 as the LAN address), else of the
// discovery file.
std::optional<std::string> public_base_url();
// Noted by the server when it starts: the bound host and port public_base_url builds on.
void note_bound_endpoint(std::string host, std::uint16_t port);

}  // namespace vx::mcp
