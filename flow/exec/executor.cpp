// The run executor: run folder files, layer order, run plan, the layer
// driver (every node's look-up, events and inline work on the calling
// thread, the other attempts on pool threads awaited by completion, ends
// taken in the order they come), the stop after the first failing layer, and
// the outcome. Outputs of finished nodes are only touched on the calling
// thread, so they need no lock.
#include "vx/exec/executor.h"

#include "vx/data_dirs.h"
#include "vx/file.h"
#include "vx/exec/exec_messages.h"
#include "vx/graph/graph_json.h"
#include "vx/graph/graph_messages.h"
#include "vx/graph/run_plan.h"
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <iterator>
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

NodeResult failed_result(const GraphNode& node, std::string error) {
    auto r = node_result(node, NodeStatus::failed);
    r.error = std::move(error);
    return r;
}

// One run from its folder to its outcome: what every layer reads and adds to.
class Run {
public:
    Run(const ExecutorOptions& options, std::string_view execution_id, const records::Graph& graph,
        CancelFlag cancel)
        : options_(options), graph_(graph), id_(execution_id), run_dir_(options.root / id_),
          cache_(options.cache_dir.empty() ? options.root / "_cache" : options.cache_dir), cancel_(std::move(cancel)), watch_(cancel_, cancel_stop_),
          types_(options.node_types) {
        write_graph_file();
        events_ = RunEventLog::open(options.sink, run_dir_);
        nodes_by_id_.reserve(graph.nodes.size());
        for (const auto& node : graph.nodes) nodes_by_id_.try_emplace(node.id, &node);
        incoming_ = incoming_edges(graph);
        plan_ = graph::nodes_to_run(graph, types_, options.targets);
    }

    // The layer's nodes to run, with their inputs, after the skips of the
    // plan; none when a node cannot run (its failure is then taken in).
    std::optional<std::vector<NodeRun>> prepare_layer(const std::vector<std::string>& layer);
    // Takes in a node's end: its outputs for later layers, its result.
    void take(NodeRun::End end);
    bool any_failed() const { return any_failed_; }
    std::stop_token cancel_token() const { return cancel_stop_.get_token(); }
    RunEventLog& events() { return *events_; }
    records::RunOutcome finish(std::optional<std::string> error = std::nullopt);

private:
    void write_graph_file();
    void write_event(const records::RunEvent& e) { event_log_write(*events_, e); }

    const ExecutorOptions& options_;
    const records::Graph& graph_;
    const std::string id_;
    const fs::path run_dir_;
    NodeCache cache_;  // used on the driving thread only
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    CancelFlag cancel_;
    std::stop_source cancel_stop_;  // requested by request_cancel on the flag
    CancelWatch watch_;
    std::shared_ptr<RunEventLog> events_;
    std::optional<graph::NodeIdSet> plan_;
    std::unordered_map<std::string_view, const GraphNode*> nodes_by_id_;
    const graph::NodeTypeIndex types_;  // the run plan asks it for every node
    IncomingEdges incoming_;
    std::deque<NodeResult> results_;  // in the order taken; a deque keeps them in place for outputs_by_node_
    StoredOutputs outputs_by_node_;
    bool any_failed_ = false;
    bool any_cancelled_ = false;
};

void Run::write_graph_file() {
    std::error_code ec;
    vx::paths::create_dirs(run_dir_, ec);
    std::string graph_text;
    try {
        graph_text = graph::graph_to_json_pretty(graph_);
    } catch (...) {
        graph_text.clear();
    }
    (void)vx::write_file_atomic(run_dir_ / "graph.json", graph_text);
}

std::optional<std::vector<NodeRun>> Run::prepare_layer(const std::vector<std::string>& layer) {
    // Every input is built before any node of the layer runs, so
    // outputs_by_node_ is the snapshot of the layers before.
    std::vector<NodeRun> runs;
    runs.reserve(layer.size());
    for (const auto& node_id : layer) {
        auto found = nodes_by_id_.find(node_id);
        if (found == nodes_by_id_.end()) continue;
        const GraphNode& node = *found->second;

        if (plan_ && !plan_->contains(node.id)) {
            auto why = options_.targets ? records::run_event_text::skipped_out_of_range
                                        : records::run_event_text::skipped_pruned;
            write_event(new_run_event(id_, node, records::run_event_kind::node_skipped, why));
            results_.push_back(node_result(node, NodeStatus::skipped));
            continue;
        }

        const NodeType* type = types_.find(node.type);
        std::expected<vx::Json, std::string> inputs =
            !type ? std::unexpected(fmt::format(graph::msg::kUnknownNodeType, node.type))
                  : collect_node_inputs(incoming_, node, *type, outputs_by_node_);
        if (!inputs) {
            write_event(new_run_event(id_, node, records::run_event_kind::node_failed, inputs.error()));
            results_.push_back(failed_result(node, inputs.error()));
            any_failed_ = true;
            return std::nullopt;
        }
        runs.emplace_back(NodeTask{node, id_, *type, cache_, std::move(*inputs), options_.runner, cancel_,
                                   events_, options_.model_fingerprint, options_.use_cache, options_.refresh,
                                   options_.timings});
    }
    return runs;
}

void Run::take(NodeRun::End end) {
    if (!end) {
        std::string message = fmt::format(msg::kNodeTaskCrashed, end.error());
        GraphNode nobody;
        write_event(new_run_event(id_, nobody, msg::kRunFailedKind, message));
        results_.push_back(failed_result(nobody, std::move(message)));
        any_failed_ = true;
        return;
    }
    const NodeResult& r = results_.emplace_back(std::move(*end));
    switch (r.status) {
        case NodeStatus::succeeded:
        case NodeStatus::cached: outputs_by_node_.insert_or_assign(r.node_id, &r.outputs); break;
        case NodeStatus::failed: any_failed_ = true; break;
        case NodeStatus::cancelled:
            any_cancelled_ = true;
            any_failed_ = true;
            break;
        default: break;
    }
}

records::RunOutcome Run::finish(std::optional<std::string> error) {
    if (error) return finish_run(id_, RunStatus::failed, {}, std::move(error), start_, run_dir_, *events_);
    RunStatus status = any_cancelled_ ? RunStatus::cancelled : any_failed_ ? RunStatus::failed : RunStatus::succeeded;
    for (const auto& r : results_)
        if (r.error) {
            error = r.error;
            break;
        }
    std::vector<NodeResult> nodes(std::make_move_iterator(results_.begin()), std::make_move_iterator(results_.end()));
    return finish_run(id_, status, std::move(nodes), std::move(error), start_, run_dir_, *events_);
}

// Drives the nodes of one layer on the calling thread, taking their ends
// in the order they come. The GPU permit (one per run) is the index of the
// node holding it and the queue of those that wait, in arrival order.
class LayerDriver {
public:
    LayerDriver(Run& run, std::vector<NodeRun> nodes) : run_(run), nodes_(std::move(nodes)) {}

    void drive() {
        for (size_t i = 0; i < nodes_.size(); ++i) {
            if (auto end = nodes_[i].begin())
                run_.take(std::move(*end));
            else
                attempts(i, false);
        }
        while (in_flight_ > 0) wait_and_settle();
    }

private:
    // Runs node i's attempts until one is launched, waits for the GPU or
    // the node ends; `opened`: its next attempt is already open.
    void attempts(size_t i, bool opened) {
        for (;; opened = false) {
            NodeRun& n = nodes_[i];
            if (!opened)
                if (auto end = n.open_attempt()) return run_.take(std::move(*end));
            if (n.on_gpu()) {
                if (gpu_holder_) {
                    gpu_queue_.push_back(i);
                    return;
                }
                gpu_holder_ = i;
            }
            if (!n.runs_inline()) {
                if (!done_) done_ = std::make_shared<AttemptChannel>();
                n.launch(done_, i);
                ++in_flight_;
                return;
            }
            auto end = n.run_inline();
            release_gpu(i);
            if (end) return run_.take(std::move(*end));
        }
    }

    void release_gpu(size_t i) {
        if (gpu_holder_ != i) return;
        gpu_holder_.reset();
        if (gpu_queue_.empty()) return;
        const size_t next = gpu_queue_.front();
        gpu_queue_.pop_front();
        attempts(next, true);
    }

    void attempt_over(size_t i) {
        --in_flight_;
        release_gpu(i);
        if (auto end = nodes_[i].settle_attempt())
            run_.take(std::move(*end));
        else
            attempts(i, false);
    }

    // Sleeps until an attempt ends, the earliest deadline passes or the run
    // is cancelled, then settles what is over.
    void wait_and_settle() {
        vx::Deadline next = vx::no_deadline;
        for (const auto& n : nodes_)
            if (n.in_flight()) next = std::min(next, n.deadline());
        auto got = done_->recv(next, cancel_seen_ ? std::stop_token{} : run_.cancel_token());
        if (got) {
            NodeRun& n = nodes_[got->index];
            if (n.is_current(*got) && n.attempt_over(true)) attempt_over(got->index);
            if (std::chrono::steady_clock::now() < next) return;
        }
        if (!cancel_seen_ && run_.cancel_token().stop_requested()) {
            cancel_seen_ = true;
            for (auto& n : nodes_)
                if (n.in_flight()) n.stop(std::string(msg::kCancelled));
        }
        for (size_t i = 0; i < nodes_.size(); ++i)
            if (nodes_[i].in_flight() && nodes_[i].attempt_over(false)) attempt_over(i);
    }

    Run& run_;
    std::vector<NodeRun> nodes_;
    std::shared_ptr<AttemptChannel> done_;  // made by the first launch: most layers run inline
    size_t in_flight_ = 0;
    std::optional<size_t> gpu_holder_;
    std::deque<size_t> gpu_queue_;
    bool cancel_seen_ = false;
};

}  // namespace

records::RunOutcome execute_run(const ExecutorOptions& options, std::string_view execution_id,
                                const records::Graph& graph, CancelFlag cancel) {
    Run run(options, execution_id, graph, std::move(cancel));
    auto layers = graph::topo_layers(graph);
    if (!layers) return run.finish(layers.error());
    for (const auto& layer : *layers) {
        auto nodes = run.prepare_layer(layer);
        if (!nodes) break;
        LayerDriver(run, std::move(*nodes)).drive();
        if (run.any_failed()) break;
    }
    return run.finish();
}

}  // namespace vx::exec
