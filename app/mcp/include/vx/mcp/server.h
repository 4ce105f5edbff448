// The MCP server: one request per connection, on the program's HTTP layer
// (vx/http/server.h) in its raw-head mode. The layer accepts, applies the
// source allow list (403) and the connection cap (at which a waiting connection
// of the peer holding the most makes room, else "busy"), and reads each head under its
// deadline; a whole head is checked there (origin, host, token: refused at
// once, its body never read, the connection still one that can make room),
// and one let through goes to a fixed set of request threads (through a
// bounded channel, beyond which "busy") that parse it by this server's rules
// and run the route table, reading any body through the layer under one
// deadline for the whole of it. Every answer carries the fixed closing
// headers (file downloads add their own Content-Length); then the connection
// lingers briefly, draining the peer's leftovers, before it closes.
#pragma once

#include "vx/clock.h"
#include "vx/http/server.h"
#include "vx/mcp/config.h"
#include "vx/mcp/endpoint.h"
#include "vx/mcp/jsonrpc.h"

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vx::mcp {

inline constexpr std::size_t kMaxHeadBytes = 65536;
inline constexpr std::uint64_t kMaxMcpBodyBytes = 8388608;

struct RequestHead {
    std::string method, target, path;
    std::uint64_t content_length = 0;
    std::string authorization;
    std::optional<std::string> range, if_none_match, origin, host;
    bool host_repeated = false;  // more than one Host field: answered 400
    std::string body_prefix;
};
// The head text (before the blank line) parsed by the server's rules.
RequestHead parse_request_head(std::string_view head_text);
std::string_view http_reason_phrase(int status);
// An answer with the fields given, then the fixed closing ones; the body is
// left out for HEAD.
vx::http::Response http_answer(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                               std::string_view body, bool head_only);
// An answer of type "application/json; charset=utf-8".
vx::http::Response json_answer(int status, std::string_view body, bool head_only = false);

// What the agent-run tools keep while the server lives: the runs the flow
// runner refused before they started (never dropped), the lock that covers
// each claim of the request store, and the wall clock of that store.
struct AgentRunState {
    std::mutex request_lock;
    std::mutex failures_mu;
    std::map<std::string, std::string, std::less<>> start_failures;
    // The timeline exports agents started, by task id; in memory, as the
    // export task table they are looked up in.
    std::mutex exports_mu;
    std::set<std::string, std::less<>> exports;
    Clock* clock = &real_clock();
};

// The media jobs agents started (transcription, audio extraction, preview
// proxies), by task id. Kept in memory only: a restart forgets them.
struct MediaTask {
    std::string kind, state, message;
    std::uint64_t started_ms = 0;
    std::optional<vx::Json> result;
    std::optional<std::string> error;
};
struct MediaTaskTable {
    std::mutex mu;
    std::unordered_map<std::string, MediaTask> tasks;
    // The caches the jobs made (canonical), each with the source it was made from.
    std::map<std::filesystem::path, std::filesystem::path> made_from;
};
// The source the jobs made the cache `file` (canonical) from, if they did.
std::optional<std::filesystem::path> made_from(MediaTaskTable& table, const std::filesystem::path& file);

struct McpState {
    std::string token;
    std::vector<std::string> allow;
    std::vector<std::string> origins;
    std::string host;  // as bound
    std::uint16_t port = 0;
    // The tool-call dispatcher (the tool library installs it); unset, every call answers "not available".
    ToolsCallHandler tools_call = {};
    // Where a remote caller's paths may lead; unset, anywhere in the data home.
    ReachProvider remote_reach = {};
    // Path arguments nested in a tool's arguments; unset, none.
    NestedPathsProvider nested_paths = {};
    // Whether a run came from the agent lane: the only runs a remote caller
    // sees (status, listings, artifact downloads); unset, it sees none.
    std::function<bool(std::string_view execution_id)> agent_run = {};
    // Whether a file directly in the output folder is an export an agent
    // started: the only ones a remote caller downloads there; unset, none.
    std::function<bool(const std::filesystem::path& file)> agent_output = {};
    // The kernel whose settings the upload limit reads; unset, the default limit.
    std::optional<kernel::Kernel> kernel = {};
    std::shared_ptr<AgentRunState> runs = std::make_shared<AgentRunState>();
    std::shared_ptr<MediaTaskTable> media_tasks = std::make_shared<MediaTaskTable>();
};

struct ServerParams {
    std::size_t threads = 64;  // requests served at once
    std::size_t queue = 256;   // whole heads waiting for a thread; beyond them, 503 "busy"
    // Connections held in all; 0: vx::http::connection_limit(). At the limit
    // the longest waiting connection without a request in progress (an
    // unfinished head, or lingering after an answer) of the peer that holds
    // the most such is closed for the newcomer; when every one is being
    // served the newcomer is told "busy".
    std::size_t max_connections = 0;
    std::chrono::milliseconds head_time = std::chrono::seconds(10);
    std::chrono::milliseconds write_time = std::chrono::seconds(30);  // each write
    // For a whole body from its first read: vx::http::body_time() of its
    // announced length with these.
    std::chrono::milliseconds body_time = vx::http::kBodyTimeout;
    std::uint64_t min_body_rate = vx::http::kMinBodyRate;
    std::chrono::milliseconds linger = std::chrono::seconds(1);  // draining a finished connection
};

class McpServer {
public:
    // Serves `listener` until destroyed.
    static std::unique_ptr<McpServer> start(std::shared_ptr<Listener> listener, McpState state,
                                            ServerParams params = {});
    ~McpServer();
    std::uint16_t port() const;
    std::size_t open_connections() const;

    struct Impl;

private:
    explicit McpServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vx::mcp
