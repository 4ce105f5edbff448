// Agent runs (vx/mcp/tools/agent_runs.h). The queue, the table of executing
// runs and the kernel are the managed state the commands use, so agent runs
// and the window's runs share one queue. The store lock (and the start-failure
// lock of a status) may be held while FlowState's and the queue's locks are
// taken, one after the other; nothing takes them the other way round.
#include "vx/mcp/tools/agent_runs.h"

#include "vx/data_layout.h"
#include "vx/catalog/path_params.h"
#include "vx/data_dirs.h"
#include "vx/dispatch/dispatch.h"
#include "vx/events/events.h"
#include "vx/file.h"
#include "vx/flow/plugins/dependency_check.h"
#include "vx/flow/plugins/plugins.h"
#include "vx/flow/queue/queue_commands.h"
#include "vx/flow/queue/run_queue.h"
#include "vx/flow/run/flow_state.h"
#include "vx/flow/run/run_files.h"
#include "vx/flow/run/run_inspect.h"
#include "vx/flow/run/run_session.h"
#include "vx/flow/workers/run_context.h"
#include "vx/flow/workers/service_dir.h"
#include "vx/kernel/db.h"
#include "vx/graph/graph_json.h"
#include "vx/graph/normalize.h"
#include "vx/mcp/endpoint.h"
#include "vx/mcp/links.h"
#include "vx/mcp/policy.h"
#include "vx/mcp/tools/args.h"
#include "vx/mcp/tools/tools_messages.h"
#include "vx/paths.h"
#include "vx/read_limits.h"
#include "vx/records/run_records.h"
#include "vx/shell/output_dirs.h"
#include "vx/templates/builtin_templates.h"
#include "vx/utf8.h"
#include "vx/workspace/workspace.h"
#include "vx/uuid.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <map>
#include <set>

namespace fs = std::filesystem;

namespace vx::mcp::tools {

namespace {

using records::RequestEntry;
using records::RequestStore;

std::uint64_t now_of(const AgentRunState& runs) { return records::unix_millis(runs.clock->system_now()); }

// A run folder's file, read whole; nothing for anything but a readable regular file.
std::optional<std::string> read_text(const fs::path& path, std::size_t max_bytes) {
    auto text = vx::read_file(path, max_bytes);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// The managed objects the run tools share with the commands.
struct Managed {
    std::shared_ptr<app::StateRegistry> registry;
    kernel::Kernel* kernel = nullptr;
    app::FlowState* flow = nullptr;
    app::RunQueue* queue = nullptr;
    app::ServiceDir* services = nullptr;
    explicit operator bool() const { return kernel && flow && queue && services; }
};

Managed managed() {
    Managed m;
    m.registry = app::managed_state();
    if (!m.registry) return m;
    m.kernel = m.registry->get<kernel::Kernel>();
    m.flow = m.registry->get<app::FlowState>();
    m.queue = m.registry->get<app::RunQueue>();
    m.services = m.registry->get<app::ServiceDir>();
    return m;
}

std::expected<Managed, std::string> require_managed(std::string_view tool) {
    Managed m = managed();
    if (!m) return std::unexpected(fmt::format(app::msg::kNotAvailable, tool));
    return m;
}

// Scalar values, not bytes: the text is valid UTF-8 (it came through JSON).
std::size_t char_count(std::string_view s) {
    return static_cast<std::size_t>(std::ranges::count_if(s, [](char c) { return (c & 0xC0) != 0x80; }));
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += sep;
        out += p;
    }
    return out;
}

vx::Json text_or_null(const std::optional<std::string>& s) { return s ? vx::Json(*s) : vx::Json(); }

}  // namespace

// ---- the request store ----

fs::path request_store_path() { return layout::path_of(layout::Place::request_store); }

RequestStore load_request_store() {
    const auto text = read_text(request_store_path(), vx::read_limits::kJsonDocument);
    return text ? records::read_request_store(*text) : RequestStore{};
}

bool reconcile_run_record(const RequestEntry& entry, std::uint64_t now_ms) {
    if (records::request_age_ms(entry, now_ms) < kRequestGraceMs) return true;
    if (const Managed m = managed()) {
        if (m.flow->look_up(entry.execution_id)) return true;
        if (app::queue_holds(*m.queue, entry.execution_id)) return true;
    }
    return app::find_run_dir(entry.execution_id).has_value();
}

std::optional<std::string> find_request_id(const AgentRunState& runs, const std::optional<std::string>& request_id) {
    if (!request_id) return std::nullopt;
    const RequestStore store = load_request_store();
    auto it = store.find(*request_id);
    if (it == store.end() || !reconcile_run_record(it->second, now_of(runs))) return std::nullopt;
    return it->second.execution_id;
}

RequestClaim store_request_id(AgentRunState& runs, const std::optional<std::string>& request_id, bool force) {
    if (!request_id) return {uuid_v4(), false};
    std::lock_guard lock(runs.request_lock);
    RequestStore store = load_request_store();
    const std::uint64_t now = now_of(runs);
    records::drop_expired_requests(store, now);
    if (!force)
        if (auto it = store.find(*request_id); it != store.end() && reconcile_run_record(it->second, now))
            return {it->second.execution_id, true};
    RequestClaim claim{uuid_v4(), false};
    store.insert_or_assign(*request_id, RequestEntry{claim.execution_id, now});
    const fs::path path = request_store_path();
    std::error_code ec;
    vx::paths::create_dirs(path.parent_path(), ec);
    // A failed write only forgets the key; the submission goes on.
    (void)write_file_atomic(path, vx::to_json_text(store));
    return claim;
}

// ---- progress ----

RunProgress read_run_progress(std::string_view execution_id) {
    const auto dir = app::find_run_dir(execution_id);
    if (!dir) return {};
    std::size_t total = 0;
    if (auto text = read_text(*dir / "graph.json", vx::read_limits::kGraph))
        if (auto graph = vx::from_json_text<records::Graph>(*text)) total = graph->nodes.size();
    std::string events = read_text(*dir / "events.jsonl", vx::read_limits::kEventLog).value_or("");
    if (!utf8::valid(events)) events.clear();
    if (total == 0 || events.empty()) return {};

    std::vector<std::pair<std::string, std::string>> started;  // (node id, node type), oldest first
    std::set<std::string, std::less<>> done;
    std::map<std::string, double, std::less<>> fraction;
    namespace kind = records::run_event_kind;
    for (const records::RunEvent& e : records::read_run_events(events)) {
        if (e.kind == kind::node_started) {
            started.emplace_back(e.node_id, e.node_type);
            fraction[e.node_id] = 0;
        } else if (e.kind == kind::node_succeeded || e.kind == kind::node_failed || e.kind == kind::node_skipped) {
            done.insert(e.node_id);
            std::erase_if(started, [&](const auto& s) { return s.first == e.node_id; });
            fraction.erase(e.node_id);
        }
        if (e.progress && std::ranges::any_of(started, [&](const auto& s) { return s.first == e.node_id; }))
            fraction[e.node_id] = std::clamp(static_cast<double>(*e.progress), 0.0, 1.0);
    }

    RunProgress out;
    double w = 0;
    if (started.empty()) {
        out.message = fmt::format(msg::kProgressDone, done.size(), total);
    } else {
        const auto& [id, type] = started.back();
        const auto cut = type.find_last_of(":.");
        out.current_node_id = id;
        out.current_node = cut == std::string::npos ? type : type.substr(cut + 1);
        if (auto it = fraction.find(id); it != fraction.end()) w = it->second;
        out.message = fmt::format(msg::kProgressRunning, *out.current_node, done.size() + 1, total);
    }
    out.progress = std::clamp((w + static_cast<double>(done.size())) / static_cast<double>(total), 0.0, 1.0);
    return out;
}

// ---- status ----

bool agent_submitted_run(AgentRunState& runs, std::string_view id) {
    {
        std::lock_guard lock(runs.failures_mu);
        if (runs.start_failures.find(id) != runs.start_failures.end()) return true;
    }
    const Managed m = managed();
    return m && app::agent_lane_run(*m.queue, id);
}

namespace {

// The entry of a folder of run folders (the flow output or temporary folder)
// that `path` is or lies in, links resolved: its name, its folder, and
// whether that is a folder with a run's own files. A place of the layout
// there (the uploads, the node cache) is no run's, whatever it holds.
struct RunPlace {
    std::string name;
    fs::path dir;
    bool run_folder = false;
};

std::optional<RunPlace> run_place(const fs::path& path) {
    std::error_code ec;
    const fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec) return std::nullopt;
    for (const layout::Place root : {layout::Place::flow_tmp, layout::Place::flow}) {
        const fs::path r = fs::weakly_canonical(layout::path_of(root), ec);
        if (ec) continue;
        const auto below = paths::parts_below(p, r);
        if (!below || below->empty()) continue;
        const fs::path at = *below->begin();
        if (std::ranges::any_of(layout::places(), [&](const layout::PlaceRow& row) {
                return row.parent == root && layout::in_data_home(row.place) && fs::path(row.name) == at;
            }))
            return std::nullopt;
        const fs::path dir = r / at;
        return RunPlace{at.string(), dir,
                        fs::is_regular_file(dir / app::kRunStatusFile, ec) || fs::is_regular_file(dir / "graph.json", ec)};
    }
    return std::nullopt;
}

}  // namespace

catalog::RunSight run_sight(AgentRunState& runs, const fs::path& path, std::string_view caller) {
    const auto place = run_place(path);
    if (!place || !place->run_folder) return catalog::RunSight::none;
    if (!agent_submitted_run(runs, place->name)) return catalog::RunSight::hidden;
    const auto file = app::read_run_state_file(place->dir);
    return file && file->caller == caller ? catalog::RunSight::own : catalog::RunSight::seen;
}

catalog::RemoteReach remote_reach_for(const kernel::Kernel& kernel, std::shared_ptr<AgentRunState> runs,
                                      std::string caller) {
    using layout::Place;
    const fs::path home = paths::data_home_dir(), output = app::output_dir();
    const fs::path workspace = app::workspace::workspace_root(kernel);
    std::vector<catalog::ReachPlace> outside{{workspace, Place::workspace}};
    // A folder of the program's own: held back whole, unless it holds the
    // output folder or the workspace (a data home made a plugin's folder),
    // where only its `files` are.
    auto program = [&](Place place, const fs::path& folder, std::initializer_list<fs::path> files = {}) {
        if (folder.empty()) return;
        if (!paths::resolves_inside(output, folder) && !paths::resolves_inside(workspace, folder)) {
            outside.push_back({folder, place});
            return;
        }
        for (const fs::path& file : files) outside.push_back({file, place});
    };
    // The settings, where the kernel finds them ("~/" expanded as it does).
    if (auto text = kernel.config_value("db.path")) {
        const fs::path db = kernel::db_expand_home(*text);
        const fs::path folder = db.parent_path();
        program(Place::settings, folder,
                {db, db.string() + "-journal", db.string() + "-wal", db.string() + "-shm", folder / "config.toml"});
    }
    if (auto text = kernel.config_value("app.data_dir")) program(Place::settings, kernel::db_expand_home(*text));
    program(Place::user_config, layout::user_config_dir());
    if (auto discovery = mcp_discovery_path()) program(Place::user_config, discovery->parent_path(), {*discovery});
    const fs::path exe = paths::executable_path();
    program(Place::program_folder, exe.parent_path(), {exe});
    // Every plugin, usable or not, and every program a worker is started from.
    const app::flow::PluginLoad load = app::flow::load_plugin_manifests(kernel);
    for (const auto& plugin : load.loaded) program(Place::plugins, plugin.folder, {plugin.folder / "plugin.json"});
    for (const auto& row : load.failures) {
        const fs::path manifest = paths::in_data_home(row.path);
        program(Place::plugins, manifest.parent_path(), {manifest});
    }
    for (const auto& [worker, spec] : app::flow::build_worker_table(kernel, home, app::flow::worker_plugins(load.loaded))) {
        // The program, and a script or folder its command names (a bare name is found on PATH).
        if (spec.program.is_absolute()) program(Place::worker, spec.program.parent_path(), {spec.program});
        for (const fs::path arg : spec.args)
            if (arg.is_absolute() && arg.has_relative_path()) program(Place::worker, arg.parent_path(), {arg});
        if (spec.folder) program(Place::worker, *spec.folder);
    }
    return catalog::layout_reach(home, std::move(outside), [runs = std::move(runs), caller = std::move(caller)](const fs::path& path) {
        return run_sight(*runs, path, caller);
    });
}

namespace {

// What the status tool says of a run besides its progress and artifacts.
struct RunAnswer {
    std::string state = {};
    vx::Json detail = {}, message = {}, position = {}, error = {};
};

// From the result a run wrote when it ended.
RunAnswer result_answer(const vx::Json& result, vx::Json message) {
    RunAnswer a{.message = std::move(message)};
    const std::string status = result.value("status", "");
    if (status == "succeeded") {
        a.state = "done";
        a.message = msg::kRunDone;
    } else if (status == "cancelled") {
        a.state = "cancelled";
        a.message = msg::kRunCancelled;
    } else {
        a.state = "failed";
        a.message = msg::kRunFailed;
    }
    if (auto it = result.find("error"); it != result.end() && it->is_string()) a.error = {{"message", *it}};
    return a;
}

// From the live run: refused before it started, current, waiting in the
// queue or in the run table; none when nothing holds it. The start-failure
// lock is held.
std::optional<RunAnswer> live_answer(const McpState& server, std::string_view id, const vx::Json& message) {
    RunAnswer a{.message = message};
    if (auto it = server.runs->start_failures.find(id); it != server.runs->start_failures.end()) {
        a.state = "failed";
        a.detail = "failed_to_start";
        a.message = msg::kFailedToStart;
        a.error = {{"message", it->second}};
        return a;
    }
    const Managed m = managed();
    if (!m) return std::nullopt;
    const records::QueueLimits snapshot = app::queue_snapshot(*m.queue);
    if (snapshot.current && snapshot.current->execution_id == id) {
        a.state = "running";
        return a;
    }
    for (std::size_t i = 0; i < snapshot.pending.size(); ++i) {
        if (snapshot.pending[i].execution_id != id) continue;
        // The message counts every run before this one, the one running now included.
        a.state = "pending";
        a.message = fmt::format(msg::kQueuedAhead, i + (snapshot.current ? 1 : 0));
        a.position = i;
        return a;
    }
    if (!m.flow->look_up(id)) return std::nullopt;
    a.state = "running";
    return a;
}

// From the status file a run that is no longer live left: none, cancelled,
// refused before its start, or cut short by a stopped program.
RunAnswer status_file_answer(const std::optional<app::RunStateFile>& file, const vx::Json& message) {
    RunAnswer a{.message = message};
    if (!file) {
        a.state = "unknown";
    } else if (file->state == app::run_state::cancelled) {
        a.state = "cancelled";
        a.message = msg::kRunCancelled;
    } else if (file->state == app::run_state::failed_to_start) {
        a.state = "failed";
        a.detail = "failed_to_start";
        a.message = msg::kFailedToStart;
        a.error = {{"message", file->error.value_or("")}};
    } else {
        a.state = "failed";
        a.detail = "interrupted";
        a.message = msg::kInterrupted;
        a.error = {{"message", msg::kInterruptedError}};
    }
    return a;
}

// A run without a result: the live run's answer, else the status file's;
// none when the run wrote its result meanwhile. A run writes its status file
// once it is queued and registered, and its result before it leaves the
// table and the queue. The file is read before the queue and the table are
// asked, and the result once more after them, so a run that starts or ends
// between the reads is never taken for one a stopped program left behind.
std::optional<RunAnswer> unfinished_answer(const McpState& server, std::string_view id, const vx::Json& message) {
    std::lock_guard lock(server.runs->failures_mu);
    const auto dir = app::find_run_dir(id);
    const auto file = dir ? app::read_run_state_file(*dir) : std::nullopt;
    if (auto live = live_answer(server, id, message)) return live;
    if (auto late = app::commands::flow_get_run(id); late && !late->is_null()) return std::nullopt;
    return status_file_answer(file, message);
}

}  // namespace

std::expected<vx::Json, std::string> run_status_json(const McpState& server, std::string_view id, bool remote) {
    // Another machine's agent is answered about the window user's runs as about unknown ones.
    const bool hidden = remote && !agent_submitted_run(*server.runs, id);
    auto outcome = hidden ? std::expected<vx::Json, std::string>(vx::Json()) : app::commands::flow_get_run(id);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    vx::Json artifacts = vx::Json::array();
    if (!hidden)
        for (const RunArtifact& a : list_run_artifacts(server.token, id)) artifacts.push_back(to_json(a));
    const RunProgress progress = hidden ? RunProgress{} : read_run_progress(id);

    const vx::Json message = text_or_null(progress.message);
    RunAnswer answer{.state = "unknown", .message = message};
    if (!outcome->is_null()) {
        answer = result_answer(*outcome, message);
    } else if (!hidden) {
        auto unfinished = unfinished_answer(server, id, message);
        if (!unfinished) return run_status_json(server, id, remote);  // ended meanwhile: answered as ended, artifacts and all
        answer = std::move(*unfinished);
    }
    const bool finite = progress.progress && std::isfinite(*progress.progress);
    return vx::Json{{"taskId", id},
                    {"execution_id", id},
                    {"state", answer.state},
                    {"detail", answer.detail},
                    {"progress", finite ? vx::Json(*progress.progress) : vx::Json()},
                    {"currentNode", text_or_null(progress.current_node)},
                    {"currentNodeId", text_or_null(progress.current_node_id)},
                    {"message", answer.message},
                    {"queuePosition", answer.position},
                    {"error", answer.error},
                    {"result", *outcome},
                    {"artifacts", std::move(artifacts)}};
}

// ---- submission ----

namespace {

std::expected<vx::Json, std::string> deduplicated_run_reply(const McpState& server, std::string_view id,
                                                            const std::string& request_id) {
    auto status = run_status_json(server, id);
    if (!status) return status;
    const std::string earlier =
        (*status)["message"].is_string() ? (*status)["message"].get<std::string>() : std::string(msg::kEarlierSubmitted);
    (*status)["message"] = fmt::format(msg::kDeduplicated, earlier);
    (*status)["deduplicated"] = true;
    (*status)["requestId"] = request_id;
    return status;
}

void write_start_failure_status(const AgentRunState& runs, const std::string& id, const std::string& error,
                                const std::optional<std::string>& caller) {
    app::save_run_state_file(app::flow_tmp_dir() / id,
                             {std::string(app::run_state::failed_to_start), "", now_of(runs), error,
                              std::string(app::run_lane::agent), caller});
}

// The background task of one run: the flow runner in the agent lane with a
// temporary run folder. The run is quiet, but its start and its end reach
// the window's flow page as the page's own runs' do, so the page's run log
// shows it. A refusal is kept in memory and in status.json, so the status
// tool reads it also after a restart.
void run_mcp_execution(Managed m, std::shared_ptr<AgentRunState> runs, app::FlowRunArgs args) {
    const std::string id = *args.execution_id;
    const std::optional<std::string> caller = args.caller;
    auto outcome = app::run_flow_session(app::AppHandle{}, *m.kernel, *m.flow, *m.queue, std::move(args));
    if (outcome) return;
    {
        std::lock_guard lock(runs->failures_mu);
        runs->start_failures.insert_or_assign(id, outcome.error());
    }
    write_start_failure_status(*runs, id, outcome.error(), caller);
}

}  // namespace

std::expected<vx::Json, std::string> submit_mcp_run(const McpState& server, Submission s) {
    auto m = require_managed("vexlume_run_graph");
    if (!m) return std::unexpected(std::move(m.error()));
    std::optional<std::string> request_id;
    if (s.request_id)
        if (auto trimmed = paths::trim_white_space(*s.request_id); !trimmed.empty()) request_id = std::string(trimmed);
    if (request_id && char_count(*request_id) > kRequestIdMaxChars)
        return std::unexpected(fmt::format(msg::kRequestIdTooLong, kRequestIdMaxChars));

    std::optional<std::string> retried_from;
    if (auto earlier = find_request_id(*server.runs, request_id)) {
        auto status = run_status_json(server, *earlier);
        const std::string state = status ? (*status)["state"].get<std::string>() : "";
        if (state != "failed" && state != "cancelled") return deduplicated_run_reply(server, *earlier, *request_id);
        retried_from = *earlier;
    }

    records::Graph checked = s.graph;
    auto issues = app::flow::commands::flow_validate(*m->kernel, checked);
    if (!issues) return std::unexpected(std::move(issues.error()));
    std::vector<std::string> errors;
    for (const vx::Json& issue : *issues)
        if (issue.value("level", "") == "error") errors.push_back(issue.value("message", ""));
    if (!errors.empty()) return std::unexpected(fmt::format(msg::kGraphInvalid, joined(errors, msg::kIssueJoin)));
    if (auto room = app::queue_check_capacity(*m->queue, true); !room)
        return std::unexpected(fmt::format(msg::kLaneFullHint, room.error()));

    const RequestClaim claim = store_request_id(*server.runs, request_id, retried_from.has_value());
    if (claim.existing) return deduplicated_run_reply(server, claim.execution_id, *request_id);

    const std::string_view label = s.label ? paths::trim_white_space(*s.label) : std::string_view();
    std::string run_label = label.empty() ? std::string(msg::kDefaultRunLabel) : fmt::format(msg::kRunLabel, label);
    app::FlowRunArgs args;
    args.graph = std::move(s.graph);
    args.execution_id = claim.execution_id;
    args.label = std::move(run_label);
    args.targets = std::move(s.targets);
    args.refresh = s.refresh;
    args.ephemeral = args.quiet = args.announced = args.low_priority = true;
    args.reach = std::move(s.reach);
    args.caller = std::move(s.caller);
    app::spawn_background("mcp-run", [m = *m, runs = server.runs, args = std::move(args)]() mutable {
        run_mcp_execution(std::move(m), std::move(runs), std::move(args));
    });

    vx::Json reply = {{"taskId", claim.execution_id},
                      {"execution_id", claim.execution_id},
                      {"state", "queued"},
                      {"pollIntervalMs", kPollIntervalMs},
                      {"statusTool", "vexlume_run_status"},
                      {"message", retried_from ? msg::kResubmitted : msg::kSubmitted}};
    if (request_id) reply["requestId"] = *request_id;
    if (retried_from) reply["retriedFrom"] = *retried_from;
    return reply;
}

std::expected<records::Graph, std::string> template_graph(const vx::Json& args) {
    auto id = arg_string(args, "template");
    if (!id) return std::unexpected(std::move(id.error()));
    const auto list = templates::builtin_flow_templates();
    const records::FlowTemplate* t = templates::find_template(list, *id);
    if (!t) {
        std::vector<std::string> ids;
        for (const auto& e : list) ids.push_back(e.id);
        return std::unexpected(fmt::format(msg::kUnknownTemplate, *id, joined(ids, msg::kListJoin)));
    }
    records::Graph graph = templates::template_to_graph(*t);
    const vx::Json* params = arg_value(args, "params");
    if (!params || !params->is_object()) return graph;
    for (const auto& [node_id, values] : params->items()) {
        auto node = std::ranges::find(graph.nodes, node_id, &records::GraphNode::id);
        if (node == graph.nodes.end()) {
            std::vector<std::string> ids;
            for (const auto& n : graph.nodes) ids.push_back(n.id);
            return std::unexpected(fmt::format(msg::kTemplateNoNode, *id, node_id, joined(ids, msg::kListJoin)));
        }
        if (!values.is_object()) return std::unexpected(fmt::format(msg::kParamsNotObject, node_id));
        for (const auto& [key, value] : values.items()) node->params.insert_or_assign(key, value);
    }
    return graph;
}

NestedPaths graph_paths(const kernel::Kernel& kernel, std::string_view tool, const vx::Json& args) {
    std::expected<records::Graph, std::string> graph = std::unexpected(std::string());
    if (tool == "vexlume_run_graph") graph = parse_graph_arg(args);
    if (tool == "vexlume_run_template") graph = template_graph(args);
    NestedPaths out;
    if (!graph) return out;  // the arm refuses it before anything is read
    // The graph as it will run: old type names renamed, composite cards expanded.
    graph::normalize_graph(*graph);
    const auto types = app::flow::load_node_types(kernel);
    for (const records::GraphNode& node : graph->nodes) {
        auto type = std::ranges::find(types, node.type, &records::NodeType::key);
        if (type == types.end()) continue;  // the run refuses an unknown type
        vx::Json params = vx::Json::object();
        for (const auto& [key, value] : node.params) params[key] = value;
        std::ranges::move(catalog::node_path_texts(*type, params), std::back_inserter(out.read));
        std::ranges::move(app::flow::node_written_places(*type, params), std::back_inserter(out.written));
    }
    return out;
}

// ---- the arms ----

namespace {

Submission common_fields(const vx::Json& args, records::Graph graph, const ToolContext& context) {
    Submission s;
    s.graph = std::move(graph);
    s.label = opt_string(args, "label");
    s.refresh = opt_bool(args, "refresh", false);
    s.request_id = opt_string(args, "requestId");
    // The run carries its caller: a remote one's nodes are held to its folders
    // (with remote admin on every path passes, as in the tool arguments).
    if (context.remote && !remote_admin_enabled()) s.reach = remote_reach(server_of(context).remote_reach, context.caller);
    if (!context.caller.empty()) s.caller = context.caller;
    return s;
}

}  // namespace

ToolOutcome run_graph_tool(const vx::Json& args, ToolContext& context) {
    auto graph = parse_graph_arg(args);
    if (!graph) return std::unexpected(std::move(graph.error()));
    Submission s = common_fields(args, std::move(*graph), context);
    s.targets = opt_string_list(args, "targets");
    return submit_mcp_run(server_of(context), std::move(s));
}

ToolOutcome run_template_tool(const vx::Json& args, ToolContext& context) {
    auto graph = template_graph(args);
    if (!graph) return std::unexpected(std::move(graph.error()));
    return submit_mcp_run(server_of(context), common_fields(args, std::move(*graph), context));
}

ToolOutcome run_status_tool(const vx::Json& args, ToolContext& context) {
    // The submitting tools answer the id twice, as taskId and execution_id; either names the run.
    auto id = opt_string(args, "execution_id");
    if (!id) id = opt_string(args, "taskId");
    if (!id) return std::unexpected(fmt::format(msg::kMissingArgument, "execution_id"));
    return run_status_json(server_of(context), *id, context.remote);
}

ToolOutcome cancel_run_tool(const vx::Json& args, ToolContext& context) {
    auto id = arg_string(args, "execution_id");
    if (!id) return std::unexpected(std::move(id.error()));
    auto m = require_managed("vexlume_cancel_run");
    if (!m) return std::unexpected(std::move(m.error()));
    // Another machine's agent reaches the agents' runs only, never the window user's.
    if (context.remote && app::queue_manual_holds(*m->queue, *id))
        return std::unexpected(fmt::format(msg::kRemoteUserRun, *id));
    if (auto r = app::commands::flow_cancel(app::AppHandle{}, *m->flow, *m->queue, *id); !r)
        return std::unexpected(std::move(r.error()));
    return vx::Json{{"execution_id", *id}, {"cancelled", true}};
}

ToolOutcome list_queue_tool(const vx::Json&, ToolContext& context) {
    auto m = require_managed("vexlume_list_queue");
    if (!m) return std::unexpected(std::move(m.error()));
    if (context.remote) return vx::to_json_value(app::queue_agent_snapshot(*m->queue));
    auto q = app::commands::flow_list_queue(*m->queue);
    if (!q) return std::unexpected(std::move(q.error()));
    return vx::to_json_value(*q);
}

ToolOutcome clear_queue_tool(const vx::Json&, ToolContext&) {
    auto m = require_managed("vexlume_clear_queue");
    if (!m) return std::unexpected(std::move(m.error()));
    auto n = app::commands::flow_clear_queue(app::AppHandle{}, *m->queue);
    if (!n) return std::unexpected(std::move(n.error()));
    return vx::Json{{"cleared", *n}};
}

}  // namespace vx::mcp::tools
