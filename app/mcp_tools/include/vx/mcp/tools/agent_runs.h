// Agent runs: the request store that makes a submission with a requestId
// idempotent ("_mcp_requests.json", 24 hours, across restarts), the progress
// an agent reads from a run folder's graph.json and events.jsonl, the status
// object of any execution id, the submission itself (MCP lane, ephemeral and
// quiet, detached on the task pool), which runs a remote caller may see, and
// the tool arms built on them.
#pragma once

#include "vx/catalog/path_params.h"
#include "vx/json.h"
#include "vx/kernel/kernel.h"
#include "vx/mcp/jsonrpc.h"
#include "vx/mcp/server.h"
#include "vx/records/graph_records.h"
#include "vx/records/queue_records.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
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
// What the caller at address `caller` is to the run folder `path` lies in
// (links resolved; a folder holding a run's status.json or graph.json
// directly in the flow output or temporary folder, a place of the layout
// there excepted): hidden for a run that did not come from the agents, its
// own for one its status file says `caller` submitted, else seen.
catalog::RunSight run_sight(AgentRunState& runs, const std::filesystem::path& path, std::string_view caller);
// The remote caller's reach at address `caller`: the data home's layout
// (vx/data_layout.h), the workspace as the user's place outside it, and the
// program's places found at run time, wherever they lie: the settings
// database (with its journals and the config.toml beside it) and the data
// folder where the kernel's configuration names them, "~/" expanded as the
// kernel does, the per-user config folder and that of the discovery file,
// the folder of this executable, of every plugin manifest (usable or not)
// and of every program a worker is started from; each folder that holds the
// output folder or the workspace by its own files alone. Run folders by
// run_sight. The one place a remote caller's reach is drawn.
catalog::RemoteReach remote_reach_for(const kernel::Kernel& kernel, std::shared_ptr<AgentRunState> runs,
                                      std::string caller);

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
    // The submitting agent's address, recorded with the run.
    std::optional<std::string> caller;
};
std::expected<vx::Json, std::string> submit_mcp_run(const McpState& server, Submission submission);

// The template "template" as a graph with "params" applied.
std::expected<records::Graph, std::string> template_graph(const vx::Json& args);

// The paths a remote caller's graph (of vexlume_run_graph or
// vexlume_run_template) would have its nodes read or write, as far as its
// params tell: the graph as it runs (old type names renamed, composite cards
// expanded), each node's params read by catalog::node_path_texts, and the
// places it writes by flow::node_written_places. Values wired in from other
// nodes are met by the node runner's own check.
NestedPaths graph_paths(const kernel::Kernel& kernel, std::string_view tool, const vx::Json& args);

// ---- the arms ----

ToolOutcome run_graph_tool(const vx::Json& args, ToolContext& context);
ToolOutcome run_template_tool(const vx::Json& args, ToolContext& context);
ToolOutcome run_status_tool(const vx::Json& args, ToolContext& context);
ToolOutcome cancel_run_tool(const vx::Json& args, ToolContext& context);
ToolOutcome list_queue_tool(const vx::Json& args, ToolContext& context);
ToolOutcome clear_queue_tool(const vx::Json& args, ToolContext& context);

}  // namespace vx::mcp::tools
