// MCP endpoint settings and access rules (vx/mcp/config.h).
#include "vx/mcp/config.h"

#include "vx/http/server.h"
#include "vx/mcp/http_util.h"
#include "vx/mcp/mcp_messages.h"
#include "vx/kernel/settings.h"
#include "vx/paths.h"
#include "vx/utf8.h"

#include <fmt/format.h>
#include <sodium.h>


#include <cstdlib>

namespace vx::mcp {

namespace {

// Works out the MCP endpoint's settings and answers its access questions. load_mcp_config and
// upload_limit_bytes look at an environment variable first, then at the kernel's stored setting,
// then fall back to a default; the origins have no stored setting. The predicates further down
// keep no state: they judge one fact of a request at a time (peer address, token, Origin, Host),
// and combining them is left to the caller.
std::string trimmed(std::string_view s) { return std::string(paths::trim_white_space(s)); }

// Text that is not a number from 0 to 65535 gives kDefaultPort. 0 passes through and makes
// publish_mcp_endpoint bind a port the system picks.
std::uint16_t port_or_default(std::string_view text) {
    auto v = http::parse_unsigned(paths::trim_white_space(text), 65535);
    return v ? static_cast<std::uint16_t>(*v) : kDefaultPort;
}

}  // namespace

// A variable that is blank or not valid UTF-8 counts as unset, so the caller moves on to its next
// source.
std::optional<std::string> usable_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !utf8::valid(v)) return std::nullopt;
    std::string t = trimmed(v);
    if (t.empty()) return std::nullopt;
    return t;
}

// Empty pieces are dropped: "a, ,b," gives "a" and "b".
std::vector<std::string> parse_allow_list(std::string_view text) {
    std::vector<std::string> out;
    while (true) {
        const auto comma = text.find(',');
        std::string piece = trimmed(text.substr(0, comma));
        if (!piece.empty()) out.push_back(std::move(piece));
        if (comma == std::string_view::npos) return out;
        text.remove_prefix(comma + 1);
    }
}

std::optional<std::string> read_setting(const kernel::Kernel& kernel, std::string_view key) {
    auto v = kernel::commands::get_setting(kernel, std::string(key));
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

McpConfig load_mcp_config(const kernel::Kernel& kernel) {
    McpConfig c;
    if (auto h = usable_env("VEXLUME_MCP_HOST"))
        c.host = *h;
    else
        c.host = trimmed(read_setting(kernel, "mcp_lan").value_or("")) == "1" ? "0.0.0.0" : "127.0.0.1";
    if (auto p = usable_env("VEXLUME_MCP_PORT"))
        c.port = port_or_default(*p);
    else if (auto s = read_setting(kernel, "mcp_port"))
        c.port = port_or_default(*s);
    if (auto a = usable_env("VEXLUME_MCP_ALLOW"))
        c.allow = parse_allow_list(*a);
    else
        c.allow = parse_allow_list(read_setting(kernel, "mcp_allow").value_or(""));
    if (auto o = usable_env("VEXLUME_MCP_ORIGINS")) c.origins = parse_allow_list(*o);
    return c;
}

std::uint64_t upload_limit_bytes(const kernel::Kernel& kernel) {
    constexpr std::uint64_t kMiB = 1048576, kDefault = 512;
    std::optional<std::uint64_t> mb;
    // The bound keeps the multiplication at the end from overflowing. A value that does not parse
    // falls through to the setting and then to 512, which gives 536870912 bytes.
    if (auto e = usable_env("VEXLUME_MCP_UPLOAD_MB")) mb = http::parse_unsigned(*e, UINT64_MAX / kMiB);
    if (!mb)
        if (auto s = read_setting(kernel, "mcp_upload_max_mb")) mb = http::parse_unsigned(paths::trim_white_space(*s), UINT64_MAX / kMiB);
    return mb.value_or(kDefault) * kMiB;
}

bool client_allowed(std::string_view ip, const std::vector<std::string>& allow) {
    if (allow.empty() || ip == "127.0.0.1" || ip == "::1") return true;
    for (const auto& entry : allow)
        if (ip.starts_with(entry)) return true;
    return false;
}

bool is_remote_peer(std::string_view ip) { return ip != "127.0.0.1" && ip != "::1" && ip != "::ffff:127.0.0.1"; }

bool same_secret(std::string_view a, std::string_view b) {
    // The sizes are compared first because sodium_memcmp reads a.size() bytes from both sides; its
    // running time does not depend on where they differ.
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool request_authorized(std::string_view authorization, std::string_view target, std::string_view token) {
    if (authorization.starts_with("Bearer ") &&
        same_secret(paths::trim_white_space(authorization.substr(7)), token))
        return true;
    // Also reached when the header is present but carries another token.
    auto q = http::query_param(target, "token", http::kAgentQuery);
    return q && same_secret(*q, token);
}

bool origin_allowed(const std::optional<std::string>& origin, const std::vector<std::string>& origins) {
    // A request without the header passes; one that has it must equal a listed entry exactly, so
    // an empty list refuses it.
    if (!origin) return true;
    for (const auto& o : origins)
        if (o == *origin) return true;
    return false;
}

bool is_loopback_host(std::string_view host) {
    return host == "127.0.0.1" || host == "localhost" || host == "::1" || host.starts_with("127.");
}

bool host_allowed(const std::optional<std::string>& host, bool loopback_bound, std::uint16_t port) {
    // On a loopback binding the Host must be a local name with the port, such as "localhost:8080".
    // A web page whose own domain name resolves to loopback sends that name instead and is
    // refused.
    if (!loopback_bound) return true;
    if (!host) return false;
    for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"})
        if (*host == fmt::format("{}:{}", name, port)) return true;
    return false;
}

}  // namespace vx::mcp
