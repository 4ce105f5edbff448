// The MCP endpoint at start-up and the discovery file (vx/mcp/endpoint.h).
#include "vx/mcp/endpoint.h"

#include "vx/file.h"
#include "vx/log.h"
#include "vx/mcp/mcp_messages.h"
#include "vx/paths.h"
#include "vx/proc_list.h"
#include "vx/secret_store.h"
#include "vx/shell/version.h"
#include "vx/utf8.h"
#include "vx/uuid.h"

#include <fmt/format.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace fs = std::filesystem;

namespace vx::mcp {

namespace {

// Gives the process its MCP listener and records where it can be reached. publish_mcp_endpoint
// chooses the token, looks for a live earlier instance, binds a port and rewrites the discovery
// file; mcp_info and public_base_url read that file back later. The token passes from one start to
// the next through the file, so the old content has to be read before it is overwritten.
// note_bound_endpoint stores an address in g_bound under g_bound_mu, and public_base_url prefers
// it to the file.
std::mutex g_bound_mu;
std::optional<std::pair<std::string, std::uint16_t>> g_bound;

// The previous instance is live when the file's pid is another running
// process of ours started from our own executable. Nothing is sent to the
// old port: whatever listens there now would receive the token.
bool previous_instance_live(const PreviousDiscovery& prev) {
    // Our own pid in a file left by an earlier process is a reused number, not a second instance.
    if (!prev.pid || *prev.pid <= 0 || *prev.pid == ::getpid()) return false;
    auto p = read_user_process(static_cast<pid_t>(*prev.pid));
    if (!p || p->exe.empty() || p->exe_deleted) return false;
    std::error_code ec;
    return fs::equivalent(p->exe, paths::executable_path(), ec) && !ec;
}

void write_discovery(const fs::path& path, const McpConfig& config, std::uint16_t port, const std::string& token) {
    vx::Json d = vx::Json::object();
    d["app"] = "vexlume";
    d["host"] = config.host;
    d["port"] = port;
    d["token"] = token;
    d["pid"] = static_cast<std::int64_t>(::getpid());
    // The file holds the token, hence the private folder and mode 0600. A failure here is only
    // logged; the endpoint goes on serving without a fresh file.
    if (auto dir = ensure_private_dir(path.parent_path()); !dir) {
        VX_WARN(msg::kLog, msg::kDiscoveryWriteFailed, path.string(), dir.error());
        return;
    }
    if (auto w = write_file_atomic(path, vx::json::write_pretty(d), {.mode = 0600}); !w)
        VX_WARN(msg::kLog, msg::kDiscoveryWriteFailed, path.string(), w.error().message());
}

std::optional<vx::Json> read_discovery() {
    auto path = mcp_discovery_path();
    if (!path) return std::nullopt;
    // At most 1 MiB is accepted. A file that is absent, too large or not JSON is treated like no
    // file at all.
    auto text = read_file(*path, 1 << 20);
    if (!text) return std::nullopt;
    auto v = vx::json::parse(*text);
    if (!v) return std::nullopt;
    return std::move(*v);
}

std::string shown_host(const std::string& host) {
    std::string h = host == "0.0.0.0" ? lan_ipv4_address().value_or("127.0.0.1") : host;
    if (h.find(':') != std::string::npos) h = "[" + h + "]";
    return h;
}

}  // namespace

std::optional<fs::path> mcp_discovery_path() {
    if (const char* a = std::getenv("APPDATA")) return fs::path(a) / "vexlume" / "mcp.json";
    // Without APPDATA the file sits beside the secret store's key file; with no key path there is
    // no discovery file either.
    fs::path key = secret::key_file_path();
    if (key.empty()) return std::nullopt;
    return key.parent_path() / "mcp.json";
}

std::optional<PreviousDiscovery> read_previous_discovery() {
    auto v = read_discovery();
    if (!v || !v->is_object()) return std::nullopt;
    auto port = v->find("port");
    auto token = v->find("token");
    // Port and token are both required, and a negative or fractional port rejects the file. The
    // pid is optional; without it previous_instance_live answers false.
    if (port == v->end() || !port->is_number_unsigned() || token == v->end() || !token->is_string())
        return std::nullopt;
    PreviousDiscovery d;
    d.port = static_cast<std::uint16_t>(port->get<std::uint64_t>() & 0xFFFF);
    d.token = token->get<std::string>();
    if (auto pid = v->find("pid"); pid != v->end() && pid->is_number_integer()) d.pid = pid->get<std::int64_t>();
    return d;
}

EndpointOutcome publish_mcp_endpoint(const McpConfig& config) {
    // With port 0 the discovery file is neither read nor written, so such a start leaves the entry
    // of a regular instance as it is.
    auto prev = config.port == 0 ? std::nullopt : read_previous_discovery();
    // Reusing the token of the earlier start lets clients that were set up with it keep working; a
    // new one is made only when neither the variable nor the file has one.
    std::string token;
    if (auto t = usable_env("VEXLUME_MCP_TOKEN"))
        token = *t;
    else if (prev && !prev->token.empty())
        token = prev->token;
    else
        token = uuid_v4();

    if (config.port == 0) {
        auto l = bind_listener(config.host, 0);
        if (!l) return NoEndpoint{};
        const std::uint16_t port = l->port();
        std::fprintf(stderr, "%s\n",
                     fmt::format(msg::kEphemeral, config.host == "0.0.0.0" ? "127.0.0.1" : config.host, port).c_str());
        return Published{std::move(token), std::make_shared<Listener>(std::move(*l)), config};
    }
    // This has to come before the port search: the search would step past the other instance's
    // port, and the write after it would replace that instance's discovery file.
    if (prev && previous_instance_live(*prev)) return LiveInstance{};

    // The end is exclusive: a configured 9000 tries 9000 to 9007 and keeps the first port that
    // binds.
    const unsigned last = std::min<unsigned>(config.port + 8u, 65535u);
    std::optional<Listener> bound;
    for (unsigned p = config.port; p < last && !bound; ++p)
        if (auto l = bind_listener(config.host, static_cast<std::uint16_t>(p))) bound.emplace(std::move(*l));
    if (!bound) {
        VX_ERROR(msg::kLog, msg::kNoPort, config.port);
        return NoEndpoint{};
    }
    // The port really bound goes into the file and the log; the returned config still carries the
    // configured one.
    const std::uint16_t port = bound->port();
    if (auto path = mcp_discovery_path()) write_discovery(*path, config, port, token);
    VX_INFO(msg::kLog, msg::kListening, config.host, port);
    if (config.host != "127.0.0.1" && config.host != "localhost")
        VX_INFO(msg::kLog, msg::kOpenToLan, lan_ipv4_address().value_or(std::string(msg::kLanUnknown)), port, port);
    return Published{std::move(token), std::make_shared<Listener>(std::move(*bound)), config};
}

vx::Json initialize_result(const vx::Json& params) {
    std::string version = "2025-06-18";
    // The client's protocol version is echoed back; the default answers a request that names none.
    if (params.is_object())
        if (auto it = params.find("protocolVersion"); it != params.end() && it->is_string())
            version = it->get<std::string>();
    vx::Json r = vx::Json::object();
    r["protocolVersion"] = version;
    r["capabilities"] = {{"tools", vx::Json::object()}};
    r["serverInfo"] = {{"name", "vexlume"}, {"version", std::string(app::kVersion)}};
    return r;
}

vx::Json mcp_info() {
    auto v = read_discovery();
    if (!v) return vx::Json(nullptr);
    if (v->is_object()) {
        // Looked up at each call and added to the answer only, never written to the file.
        auto lan = lan_ipv4_address();
        (*v)["lan_ip"] = lan ? vx::Json(*lan) : vx::Json(nullptr);
    }
    return std::move(*v);
}

void note_bound_endpoint(std::string host, std::uint16_t port) {
    std::lock_guard lock(g_bound_mu);
    g_bound.emplace(std::move(host), port);
}

std::optional<std::string> public_base_url() {
    if (const char* b = std::getenv("VEXLUME_MCP_PUBLIC_BASE"); b && utf8::valid(b)) {
        std::string_view v = paths::trim_white_space(b);
        while (v.ends_with('/')) v.remove_suffix(1);
        // A value made only of blanks and slashes falls through as if the variable were unset.
        if (!v.empty()) return std::string(v);
    }
    {
        // The inner block releases the mutex before the file is read.
        std::lock_guard lock(g_bound_mu);
        if (g_bound) return fmt::format("http://{}:{}", shown_host(g_bound->first), g_bound->second);
    }
    auto v = read_discovery();
    if (!v || !v->is_object()) return std::nullopt;
    auto host = v->find("host");
    auto port = v->find("port");
    if (host == v->end() || !host->is_string() || port == v->end() || !port->is_number_unsigned()) return std::nullopt;
    return fmt::format("http://{}:{}", shown_host(host->get<std::string>()), port->get<std::uint64_t>());
}

}  // namespace vx::mcp
