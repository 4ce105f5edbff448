// The run executor: run folder files, layer order, run plan, one pool task
// per runnable node of a layer (results taken in completion order), the stop
// after the first failing layer, and the outcome. Outputs of finished nodes
// are only touched here, between task completions, so they need no lock.
#include "vx/exec/executor.h"

#include "vx/data_dirs.h"
#include "vx/file.h"
#include "vx/channel.h"
#include "vx/exec/exec_messages.h"
#include "vx/graph/graph_json.h"
#include "vx/graph/graph_messages.h"
#include "vx/graph/run_plan.h"
#include "vx/task.h"

#include <fmt/format.h>

#include <system_error>
#include <unordered_map>

namespace vx::exec {

namespace fs = std::filesystem;
using records::GraphNode;
using records::NodeResult;
using records::NodeStatus;
using records::NodeType;
using records::RunStatus;

ExecutorOptions set_run_targets(ExecutorOptions options, std::optional<std::vector<std::string>> targets) {
    if (targets && targets->empty()) targets.reset();
    options.targets = std::move(targets);
    return options;
}

namespace {

using NodeTaskResult = std::expected<NodeResult, std::string>;

// Tells the executor that node task `index` has ended, however it ended
// (the destructor runs on the way out of an exception too).
struct CompletionNotice {
    std::shared_ptr<vx::Channel<size_t>> done;
    size_t index;
    ~CompletionNotice() { (void)done->try_send(index); }
};

NodeResult failed_result(const GraphNode& node, std::string error) {
    auto r = node_result(node, NodeStatus::failed);
    r.error = std::move(error);
    return r;
}

}  // namespace

records::RunOutcome execute_run(const ExecutorOptions& options, std::string_view execution_id,
                                const records::Graph& graph, CancelFlag cancel) {
    const auto start = std::chrono::steady_clock::now();
    const std::string id(execution_id);
    const fs::path run_dir = options.root / id;
    std::error_code ec;
    vx::paths::create_dirs(run_dir, ec);

    std::string graph_text;
    try {
        graph_text = graph::graph_to_json_pretty(graph);
    } catch (...) {
        graph_text.clear();
    }
    (void)vx::write_file_atomic(run_dir / "graph.json", graph_text);

    auto events = RunEventLog::open(options.sink, run_dir);

    auto layers = graph::topo_layers(graph);
    if (!layers) return finish_run(id, RunStatus::failed, {}, layers.error(), start, run_dir, *events);

    auto gpu_permits = std::make_shared<vx::Semaphore>(1);
    const fs::path cache_dir = options.root / "_cache";
    const auto plan = graph::nodes_to_run(graph, graph::NodeTypeList(options.node_types), options.targets);

    std::unordered_map<std::string_view, const GraphNode*> nodes_by_id;
    for (const auto& node : graph.nodes) nodes_by_id.try_emplace(node.id, &node);
    std::unordered_map<std::string_view, const NodeType*> types_by_key;
    for (const auto& type : options.node_types) types_by_key.try_emplace(type.key, &type);

    StoredOutputs outputs_by_node;
    std::vector<NodeResult> results;
    bool any_failed = false;
    bool any_cancelled = false;

    auto write_event = [&](records::RunEvent e) { event_log_write(*events, e); };

    for (const auto& layer : *layers) {
        // Inputs are built while scheduling, before any result of this layer is
        // taken in, so outputs_by_node is the layer's snapshot at that point.
        auto done = std::make_shared<vx::Channel<size_t>>();
        std::vector<vx::Task<NodeTaskResult>> tasks;
        bool stopped_early = false;

        for (const auto& node_id : layer) {
            auto found = nodes_by_id.find(node_id);
            if (found == nodes_by_id.end()) continue;
            const GraphNode& node = *found->second;

            if (plan && !plan->contains(node.id)) {
                auto why = options.targets ? records::run_event_text::skipped_out_of_range
                                           : records::run_event_text::skipped_pruned;
                write_event(new_run_event(id, node, records::run_event_kind::node_skipped, why));
                results.push_back(node_result(node, NodeStatus::skipped));
                continue;
            }

            auto type = types_by_key.find(node.type);
            std::expected<vx::Json, std::string> inputs =
                type == types_by_key.end()
                    ? std::unexpected(fmt::format(graph::msg::kUnknownNodeType, node.type))
                    : collect_node_inputs(graph, node, *type->second, outputs_by_node);
            if (!inputs) {
                write_event(new_run_event(id, node, records::run_event_kind::node_failed, inputs.error()));
                results.push_back(failed_result(node, inputs.error()));
                any_failed = true;
                stopped_early = true;
                break;
            }

            NodeTask task{node,
                          id,
                          *type->second,
                          cache_dir,
                          std::move(*inputs),
                          options.runner,
                          gpu_permits,
                          cancel,
                          events,
                          options.model_fingerprint,
                          options.use_cache,
                          options.refresh,
                          options.timings};
            const size_t index = tasks.size();
            tasks.push_back(vx::spawn("flow-node", [task = std::move(task), done, index](
                                                       std::stop_token abort) mutable -> NodeTaskResult {
                CompletionNotice notice{done, index};
                return run_node(std::move(task), abort);
            }));
        }

        if (stopped_early) {
            // Dropped without waiting: they write nothing more and leave no result.
            for (auto& task : tasks) task.request_stop();
            break;
        }

        for (size_t left = tasks.size(); left > 0; --left) {
            auto index = done->recv();
            if (!index) break;  // cannot happen: the channel is never closed
            auto ended = tasks[*index].get();
            std::expected<NodeResult, std::string> result =
                ended ? std::move(*ended) : std::unexpected(std::move(ended.error()));
            if (!result) {
                std::string message = fmt::format(msg::kNodeTaskCrashed, result.error());
                GraphNode nobody;
                write_event(new_run_event(id, nobody, msg::kRunFailedKind, message));
                NodeResult crashed = failed_result(nobody, std::move(message));
                results.push_back(std::move(crashed));
                any_failed = true;
                continue;
            }
            switch (result->status) {
                case NodeStatus::succeeded:
                case NodeStatus::cached:
                    outputs_by_node.insert_or_assign(result->node_id, output_map_to_json(result->outputs));
                    break;
                case NodeStatus::failed: any_failed = true; break;
                case NodeStatus::cancelled:
                    any_cancelled = true;
                    any_failed = true;
                    break;
                default: break;
            }
            results.push_back(std::move(*result));
        }
        if (any_failed) break;
    }

    RunStatus status = any_cancelled ? RunStatus::cancelled : any_failed ? RunStatus::failed : RunStatus::succeeded;
    std::optional<std::string> error;
    for (const auto& r : results)
        if (r.error) {
            error = r.error;
            break;
        }
    return finish_run(id, status, std::move(results), std::move(error), start, run_dir, *events);
}

}  // namespace vx::exec
