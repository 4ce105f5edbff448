// Agent runs: the request store that makes a submission with a requestId
// idempotent ("_mcp_requests.json", 24 hours, across restarts), the progress
// an agent reads from a run folder's graph.json and events.jsonl, the status
// object of any execution id, the submission itself (MCP lane, ephemeral and
// quiet, detached on the task pool), which runs a remote caller may see, and
// the tool arms built on them.
#pragma once

#include "vx/json.h"
#include "vx/kernel/kernel.h"
#include "vx/mcp/jsonrpc.h"
#include "vx/mcp/server.h"
#include "vx/records/graph_records.h"
#include "vx/records/queue_records.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::mcp::tools {

// Limits of the agent-run tools, with their real values.
inline constexpr std::size_t kRequestIdMaxChars = 128;
inline constexpr std::uint64_t kRequestGraceMs = 120'000;  // a fresh entry counts before its run is visible
inline constexpr std::uint64_t kPollIntervalMs = 1500;

// ---- the request store ----

std::filesystem::path request_store_path();  // output/flow/_mcp_requests.json
// The file's store; empty when missing, unreadable or not a store.
records::RequestStore load_request_store();
// Whether the remembered run still counts at `now_ms`: younger than the
// grace period, executing, queued or current, or with a run folder.
bool reconcile_run_record(const records::RequestEntry& entry, std::uint64_t now_ms);
// The remembered execution id of a key whose run still counts (no lock, no expiry).
std::optional<std::string> find_request_id(const AgentRunState& runs, const std::optional<std::string>& request_id);

struct RequestClaim {
    std::string execution_id;
    bool existing = false;  // an earlier run answers this key
};
// A fresh id without a key (nothing stored); with one, under the store lock:
// load, drop expired entries, reuse a counting entry unless `force`, else a
// fresh id stored and the file replaced (temp, flush, rename; failures ignored).
RequestClaim store_request_id(AgentRunState& runs, const std::optional<std::string>& request_id, bool force);

// ---- progress ----

struct RunProgress {
    std::optional<double> progress;
    std::optional<std::string> current_node;
    std::optional<std::string> current_node_id;
    std::optional<std::string> message;
    bool operator==(const RunProgress&) const = default;
};
// From the run folder's files; all absent without a folder, a graph with
// nodes or any event.
RunProgress read_run_progress(std::string_view execution_id);

// ---- status and submission ----

// Whether the run came from the agents: the agent lane's runs (queued,
// running or in a folder that records the lane) and the runs refused before
// they started. The only runs a remote caller sees.
bool agent_submitted_run(AgentRunState& runs, std::string_view execution_id);
// Whether the path is, or lies in, a place of the window user's: the folder
// of a run that did not come from the agents (a folder holding a run's
// status.json or graph.json directly in the flow output or temporary folder),
// or the node cache "_cache" there (links resolved).
bool in_hidden_run(AgentRunState& runs, const std::filesystem::path& path);
// How many entries of `folder` are such places: none unless it is the flow
// output or temporary folder.
std::uint32_t hidden_runs_in(AgentRunState& runs, const std::filesystem::path& folder);
// Whether the path is, or lies in, the folder of a run that came from the
// agents (links resolved): the only places a remote caller's runs may change
// what is already there.
bool in_agent_run(AgentRunState& runs, const std::filesystem::path& path);
// The program's own places, out of a remote caller's reach wherever they lie:
// the data home's plugins, worker, target, config, models and cache folders,
// the supplementary model manifest's folder, the voice library, the request
// store, the folder of every plugin manifest (usable or not), of every
// program a worker is started from and of this executable, and the settings
// database's; each resolved.
std::vector<std::filesystem::path> program_places(const kernel::Kernel& kernel);

// The status object of any execution id; fails only on a result.json that
// exists but does not read. For a `remote` caller a run that did not come
// from the agents answers as an unknown one.
std::expected<vx::Json, std::string> run_status_json(const McpState& server, std::string_view execution_id,
                                                     bool remote = false);

struct Submission {
    records::Graph graph;
    std::optional<std::string> label;
    std::optional<std::vector<std::string>> targets;
    bool refresh = false;
    std::optional<std::string> request_id;
    // A remote caller's run (remote admin off): where every path its nodes
    // use may lead, checked by the node runner before each node.
    std::optional<catalog::RemoteReach> reach;
};
std::expected<vx::Json, std::string> submit_mcp_run(const McpState& server, Submission submission);

// The template "template" as a graph with "params" applied.
std::expected<records::Graph, std::string> template_graph(const vx::Json& args);

// The paths a remote caller's graph (of vexlume_run_graph or
// vexlume_run_template) would have its nodes read or write, as far as its
// params tell: the graph as it runs (old type names renamed, composite cards
// expanded), each node's params read by catalog::node_path_texts. Values
// wired in from other nodes are met by the node runner's own check.
std::vector<std::string> graph_paths(const kernel::Kernel& kernel, std::string_view tool, const vx::Json& args);

// ---- the arms ----

ToolOutcome run_graph_tool(const vx::Json& args, ToolContext& context);
ToolOutcome run_template_tool(const vx::Json& args, ToolContext& context);
ToolOutcome run_status_tool(const vx::Json& args, ToolContext& context);
ToolOutcome cancel_run_tool(const vx::Json& args, ToolContext& context);
ToolOutcome list_queue_tool(const vx::Json& args, ToolContext& context);
ToolOutcome clear_queue_tool(const vx::Json& args, ToolContext& context);

}  // namespace vx::mcp::tools
