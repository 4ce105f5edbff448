// The run session. Besides the queue it keeps one process-wide claim per
// execution id from submission to the end of the session, so no two sessions
// ever share a run folder, and housekeeping's active runs see the id the
// whole time. The run is registered in FlowState as soon as it is queued, so
// a cancel that arrives between admission and the first node is not lost:
// the executor then ends every node as cancelled without starting it.
#include "vx/flow/run/run_session.h"

#include "vx/data_dirs.h"
#include "vx/flow/workers/run_context.h"
#include "vx/flow/workers/worker_session.h"
#include "vx/flow/resources/hw_monitor.h"
#include "vx/flow/resources/vram_check.h"
#include "vx/flow/queue/queue_commands.h"
#include "vx/flow/run/execution_id.h"
#include "vx/flow/run/run_files.h"
#include "vx/flow/run/run_messages.h"
#include "vx/flow/workers/service_dir.h"
#include "vx/flow/plugins/dependency_check.h"
#include "vx/flow/plugins/plugins.h"
#include "vx/shell/housekeeping.h"
#include "vx/shell/output_dirs.h"
#include "vx/exec/executor.h"
#include "vx/graph/node_type_source.h"
#include "vx/graph/normalize.h"
#include "vx/graph/validate.h"
#include "vx/log.h"
#include "vx/models/manifest.h"
#include "vx/models/readiness.h"
#include "vx/paths.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <system_error>
#include <utility>

namespace vx::app {

namespace fs = std::filesystem;
using records::RunOutcome;

bool waited_too_long(std::uint64_t submitted_ms, std::uint64_t now_ms, std::uint64_t limit_ms) {
    const std::uint64_t waited = now_ms > submitted_ms ? now_ms - submitted_ms : 0;
    return waited > limit_ms;
}

namespace {

// The ids of the sessions alive in this process, claimed atomically.
class LiveRunIds {
public:
    bool claim(const std::string& id) {
        std::lock_guard lock(mu_);
        if (!ids_.insert(id).second) return false;
        active_runs().add(id);
        return true;
    }
    void release(const std::string& id) {
        std::lock_guard lock(mu_);
        ids_.erase(id);
        active_runs().remove(id);
    }

private:
    std::mutex mu_;
    std::set<std::string, std::less<>> ids_;
};

LiveRunIds& live_run_ids() {
    static LiveRunIds ids;
    return ids;
}

struct LiveRunClaim {
    std::string id;
    ~LiveRunClaim() { live_run_ids().release(id); }
};

struct Registration {
    FlowState& state;
    std::string id;
    ~Registration() { state.unregister_run(id); }
};

// The model-state text of a node's needed models, mixed into its cache key.
class NodeModelStates {
public:
    NodeModelStates(records::ModelCatalog catalog, fs::path models_root)
        : catalog_(std::move(catalog)), models_root_(std::move(models_root)) {}

    std::optional<std::string> operator()(const records::NodeType& type, const vx::Json& inputs) const {
        const auto ids = flow::node_model_ids(type, inputs);
        if (ids.empty()) return std::nullopt;
        return models::model_files_fingerprint(catalog_.models, models_root_, ids);
    }

private:
    records::ModelCatalog catalog_;
    fs::path models_root_;
};

bool blank(const std::optional<std::string>& text) {
    return !text || vx::paths::trim_white_space(*text).empty();
}

std::uint64_t now_ms(const Clock& clock) { return records::unix_millis(clock.system_now()); }

// What the checks before a run found: the node types, the plugins, the model
// catalogue and the models folder.
struct RunInputs {
    std::vector<records::NodeType> node_types;
    records::ModelCatalog catalog;
    fs::path models_root;
};

// The checks before anything is created: the graph, its plugins and models.
std::expected<RunInputs, std::string> check_run(const kernel::Kernel& kernel, records::Graph& graph,
                                                const std::optional<std::vector<std::string>>& targets) {
    graph::normalize_graph(graph);
    RunInputs in;
    in.node_types = flow::load_node_types(kernel);
    const std::vector<graph::GraphIssue> issues = graph::validate_graph(graph, graph::NodeTypeList(in.node_types));
    const flow::PluginLoad plugin_load = flow::load_plugin_manifests(kernel);
    {
        auto loaded = flow::load_model_catalog(plugin_load);
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        in.catalog = std::move(*loaded);
    }
    in.models_root = models::models_dir();
    if (auto gate = flow::check_run_dependencies_with(graph, in.node_types, issues, targets, plugin_load, in.catalog,
                                                      in.models_root, flow::worker_places(kernel, plugin_load));
        !gate)
        return std::unexpected(std::move(gate.error()));
    return in;
}

// Waits until the queue lets the run start: true then, false when it was
// cancelled while it waited; a wait past the limit is a failure. Both ends
// but the start finish the run's queue entry.
std::expected<bool, std::string> wait_for_admission(const AppHandle& app, RunQueue& q, const std::string& id,
                                                    const fs::path& run_dir, const std::string& label,
                                                    const RunOrigin& lane, std::uint64_t submitted_ms,
                                                    const RunSessionParams& params) {
    Clock& clock = *params.clock;
    for (;;) {
        if (queue_is_cancelled(q, id)) {
            queue_finish(q, id);
            write_run_status(run_dir, run_state::cancelled, label, lane, clock);
            emit_queue_changed(app, q);
            return false;
        }
        if (waited_too_long(submitted_ms, now_ms(clock), params.wait_limit_ms)) {
            queue_mark_cancelled(q, id);
            queue_remove_pending(q, id);
            queue_finish(q, id);
            write_run_status(run_dir, run_state::cancelled, label, lane, clock);
            emit_queue_changed(app, q);
            return std::unexpected(std::string(msg::kQueueTimeout));
        }
        if (queue_try_start(q, id)) return true;
        clock.sleep_for(params.poll_interval, std::stop_token{});
    }
}

void announce_start(const AppHandle& app, const std::string& id, const Clock& clock) {
    records::RunEvent started;
    started.t_ms = now_ms(clock);
    started.execution_id = id;
    started.kind = std::string(records::run_event_kind::run_started);
    started.message = std::string(records::run_event_text::run_started);
    (void)emit_run_event(app, kRunEventName, started);
}

// The run's shared context: data home, run folder, workers, processes, kernel.
std::shared_ptr<flow::RunContext> run_context(const kernel::Kernel& kernel, const std::string& id,
                                              const fs::path& run_dir, std::shared_ptr<flow::PidSet> pids,
                                              std::optional<catalog::RemoteReach> reach) {
    auto ctx = std::make_shared<flow::RunContext>();
    ctx->data_home = vx::paths::data_home_dir();
    ctx->run_dir = run_dir;
    ctx->execution_id = id;
    ctx->workers = flow::build_worker_table(kernel, ctx->data_home, flow::worker_plugins(flow::list_plugin_manifests(kernel)));
    ctx->pids = std::move(pids);
    ctx->kernel = kernel;
    ctx->reach = std::move(reach);
    return ctx;
}

exec::ExecutorOptions executor_options(const AppHandle& app, RunInputs in, const fs::path& run_root,
                                       const FlowRunArgs& args, std::shared_ptr<flow::RunContext> ctx) {
    exec::ExecutorOptions options;
    options.node_types = std::move(in.node_types);
    options.root = run_root;
    // A remote caller's runs neither hit nor fill the window user's entries.
    if (args.reach) options.cache_dir = run_root / "_cache" / "remote";
    options = exec::set_run_targets(std::move(options), args.targets);
    options.runner = std::move(ctx);
    options.sink = std::make_shared<RunEventSink>(app, args.quiet, args.announced);
    options.model_fingerprint = NodeModelStates(std::move(in.catalog), in.models_root);
    options.use_cache = true;
    options.refresh = args.refresh;
    return options;
}

}  // namespace

std::expected<RunOutcome, std::string> run_flow_session(const AppHandle& app, const kernel::Kernel& kernel,
                                                        FlowState& state, RunQueue& q, FlowRunArgs args,
                                                        const RunSessionParams& params) {
    Clock& clock = *params.clock;
    records::Graph& graph = args.graph;
    if (args.targets && args.targets->empty()) args.targets.reset();

    // Checks: nothing is created before they pass.
    auto inputs = check_run(kernel, graph, args.targets);
    if (!inputs) return std::unexpected(std::move(inputs.error()));

    // Execution id and label. An id from outside names the run folder.
    const std::string id = blank(args.execution_id) ? vx::uuid_v4() : *args.execution_id;
    if (!is_safe_execution_id(id)) return std::unexpected(std::string(msg::kBadExecutionId));
    const std::string label = blank(args.label) ? std::string(msg::kDefaultLabel) : *args.label;
    const fs::path run_root = args.ephemeral ? flow_tmp_dir() : flow_output_dir();
    const fs::path run_dir = run_root / id;
    const RunOrigin lane(run_lane_of(args.low_priority), args.caller);

    if (!live_run_ids().claim(id)) return std::unexpected(fmt::format(msg::kExecutionIdBusy, id));
    LiveRunClaim claim{id};

    // Queue.
    const std::uint64_t submitted_ms = now_ms(clock);
    if (auto queued = queue_enqueue(q, {id, label, submitted_ms, std::string(records::queue_state::pending)},
                                    args.low_priority);
        !queued)
        return std::unexpected(fmt::format(msg::kNotSubmitted, queued.error(), id));

    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto pids = std::make_shared<flow::PidSet>();
    state.register_run(id, {cancel, pids});
    Registration registration{state, id};

    {
        std::error_code ec;
        vx::paths::create_dirs(run_dir, ec);
    }
    write_run_status(run_dir, run_state::pending, label, lane, clock);
    emit_queue_changed(app, q);

    auto admitted = wait_for_admission(app, q, id, run_dir, label, lane, submitted_ms, params);
    if (!admitted) return std::unexpected(std::move(admitted.error()));
    if (!*admitted) {
        RunOutcome outcome;
        outcome.execution_id = id;
        outcome.status = records::RunStatus::cancelled;
        return outcome;
    }

    // Start check.
    if (auto refusal = check_vram_before_start(graph, inputs->node_types, args.targets)) {
        queue_finish(q, id);
        write_run_status(run_dir, run_state::failed_to_start, label, lane, clock);
        emit_queue_changed(app, q);
        return std::unexpected(std::move(*refusal));
    }

    write_run_status(run_dir, run_state::running, label, lane, clock);
    emit_queue_changed(app, q);
    RunSlot slot(app, id, q);
    if (!args.quiet || args.announced) announce_start(app, id, clock);

    auto ctx = run_context(kernel, id, run_dir, pids, args.reach);
    exec::ExecutorOptions options = executor_options(app, std::move(*inputs), run_root, args, ctx);
    std::optional<HwSampler> sampler = start_hardware_sampler(id, run_dir);
    RunOutcome outcome = exec::execute_run(options, id, graph, cancel);

    // Clean-up; the slot and the registration go last, when this returns.
    sampler.reset();
    flow::drain_sessions(*ctx);
    if (args.ephemeral) copy_cached_outputs_to_artifacts(run_dir, outcome, args.reach ? catalog::remote_withheld(*args.reach) : nullptr);
    state.unregister_run(id);
    VX_INFO("flow", "run {} ended: {}", id, vx::json::write(vx::to_json_value(outcome.status)));
    return outcome;  // releasing the slot announces the queue
}

namespace commands {

std::expected<RunOutcome, std::string> flow_run(const AppHandle& app, const kernel::Kernel& kernel, FlowState& state,
                                                ServiceDir& services, RunQueue& q, records::Graph graph,
                                                std::optional<std::string> execution_id,
                                                std::optional<std::string> label,
                                                std::optional<std::vector<std::string>> targets,
                                                std::optional<bool> refresh, std::optional<bool> ephemeral,
                                                std::optional<bool> quiet, std::optional<bool> low_priority) {
    (void)services;  // the run's context reaches the same registry, process_service_dir()
    FlowRunArgs args;
    args.graph = std::move(graph);
    args.execution_id = std::move(execution_id);
    args.label = std::move(label);
    args.targets = std::move(targets);
    args.refresh = refresh.value_or(false);
    args.ephemeral = ephemeral.value_or(false);
    args.quiet = quiet.value_or(false);
    args.low_priority = low_priority.value_or(false);
    return run_flow_session(app, kernel, state, q, std::move(args));
}

}  // namespace commands

}  // namespace vx::app
