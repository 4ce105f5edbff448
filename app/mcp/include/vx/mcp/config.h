// Where the MCP endpoint's settings come from (a usable environment variable,
// else the kernel's setting, else the default) and the access rules every
// connection and request passes: the source allow list, the token, the
// remote-caller mark, and the origin and host checks.
#pragma once

#include "vx/http/listener.h"
#include "vx/kernel/kernel.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::mcp {

inline constexpr std::uint16_t kDefaultPort = 38300;

struct McpConfig {
    std::string host = "127.0.0.1";
    std::uint16_t port = kDefaultPort;
    std::vector<std::string> allow;
    // Exact origins a browser page may call from (VEXLUME_MCP_ORIGINS); none by default.
    std::vector<std::string> origins;
};

// The trimmed value of a variable that is set, valid UTF-8 and not blank.
std::optional<std::string> usable_env(const char* name);
// Split at ",", each piece trimmed, empty pieces dropped.
std::vector<std::string> parse_allow_list(std::string_view text);
// The setting's stored text; nothing without a database, row or readable value.
std::optional<std::string> read_setting(const kernel::Kernel& kernel, std::string_view key);
McpConfig load_mcp_config(const kernel::Kernel& kernel);

// The upload limit in bytes (0: none): VEXLUME_MCP_UPLOAD_MB, else
// "mcp_upload_max_mb", else 512 MiB.
std::uint64_t upload_limit_bytes(const kernel::Kernel& kernel);

// ---- access ----

// The peer's address text; IPv4-mapped IPv6 addresses as dotted IPv4.
using vx::http::normalize_peer;
bool client_allowed(std::string_view ip, const std::vector<std::string>& allow);
// A peer other than 127.0.0.1, ::1 and ::ffff:127.0.0.1.
bool is_remote_peer(std::string_view ip);
// The token rule: "Bearer <token>" (the rest trimmed), else the "token"
// query parameter (decoded, not trimmed); compared in constant time.
bool request_authorized(std::string_view authorization, std::string_view target, std::string_view token);
bool same_secret(std::string_view a, std::string_view b);
// Origin absent or in `origins`; and, when the server listens on a loopback
// address, Host one of 127.0.0.1:P, localhost:P, [::1]:P.
bool origin_allowed(const std::optional<std::string>& origin, const std::vector<std::string>& origins);
bool host_allowed(const std::optional<std::string>& host, bool loopback_bound, std::uint16_t port);
bool is_loopback_host(std::string_view bound_host);

}  // namespace vx::mcp
