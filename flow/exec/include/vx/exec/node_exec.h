// One node of a run from start to end: its input object from the upstream
// outputs, the cancel checks, the cache look-up, the attempts under the
// node's time-out, the required-output check, the cache store and the node's
// events. All of it runs on the thread that drives the node's layer, but for
// the work of an attempt that the runner does not run inline: that runs on a
// pool thread of its own, which tells the driver when it ends.
#pragma once

#include "vx/channel.h"
#include "vx/deadline.h"
#include "vx/exec/event_log.h"
#include "vx/exec/node_cache.h"
#include "vx/exec/node_runner.h"
#include "vx/json.h"
#include "vx/record.h"
#include "vx/records/catalogue_records.h"
#include "vx/records/graph_records.h"
#include "vx/records/run_records.h"
#include "vx/task.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vx::exec {

// Extra text mixed into a node's cache key (the state of the models it
// needs); empty function or no text: the empty text.
using ModelFingerprint =
    std::function<std::optional<std::string>(const records::NodeType& type, const vx::Json& inputs)>;

// How long node execution waits around an attempt.
struct ExecTimings {
    // After a time-out or a cancel the attempt is asked to stop and given
    // this long to return before it is abandoned (it then runs on detached).
    std::chrono::milliseconds stop_grace{5000};
};

// What one node runs with. The graph node, its type, the run's id, node
// cache and fingerprint belong to the run, which outlives the node's driver,
// and are not copied; the inputs are the node's own, the shared parts
// reference-counted.
struct NodeTask {
    const records::GraphNode& node;
    std::string_view execution_id;
    const records::NodeType& node_type;
    NodeCache& cache;
    vx::Json inputs = vx::Json::object();
    std::shared_ptr<NodeRunner> runner;
    CancelFlag cancel;
    std::shared_ptr<RunEventLog> events;
    const ModelFingerprint& model_fingerprint;
    bool use_cache = true;
    bool refresh = false;
    ExecTimings timings;
};

// What a pool attempt sends when it ends: the node's index in its layer and
// the attempt's number (a later attempt of the same node has another).
struct AttemptDone {
    size_t index = 0;
    uint32_t attempt = 0;
};
using AttemptChannel = vx::Channel<AttemptDone>;

// One node, stepped by its driver: begin, then open_attempt and either
// run_inline or launch until an end comes; a launched attempt is looked at
// with attempt_over (on its AttemptDone, at its deadline, on a cancel) and
// then settled.
class NodeRun {
public:
    // The node's result, or the text of an exception its operation threw.
    using End = std::expected<records::NodeResult, std::string>;

    explicit NodeRun(NodeTask task);

    // The cancel check and the cache look-up: the end when they decide it.
    std::optional<End> begin();
    // Opens the next attempt (its node_started event): the end when the
    // attempts are used up or the run is cancelled.
    std::optional<End> open_attempt();
    // Runs the open attempt here: the end, or none when another attempt follows.
    std::optional<End> run_inline();
    // Runs the open attempt on a pool thread that sends {index, attempt} to
    // `done` once it has ended.
    void launch(std::shared_ptr<AttemptChannel> done, size_t index);

    bool on_gpu() const { return on_gpu_; }
    bool runs_inline() const { return inline_; }
    bool cancelled() const { return task_.cancel && task_.cancel->load(); }
    bool in_flight() const { return launched_.has_value(); }
    bool is_current(const AttemptDone& done) const { return launched_ && done.attempt == attempts_; }
    // When the launched attempt must be looked at without news: its
    // time-out, or the end of its grace once it was asked to stop.
    vx::Deadline deadline() const;
    // Asks the launched attempt to stop; it fails with `why` unless it
    // returns within the grace (a time-out fails it in any case).
    void stop(std::string why);
    // Whether the launched attempt is over: it ended (`notified`: its
    // AttemptDone came, so it ends at once), or its grace has passed (it is
    // abandoned). At its time-out it is asked to stop.
    bool attempt_over(bool notified);
    // The over attempt's end, or none when another attempt follows.
    std::optional<End> settle_attempt();

private:
    struct Launched {
        vx::Task<NodeOutcome> task;
        std::shared_ptr<std::atomic<bool>> live;  // its progress still counts
        vx::Deadline timeout_at = vx::no_deadline;
        vx::Deadline grace_until = vx::no_deadline;
        std::optional<std::string> stopped_with;
        bool timed_out = false;
    };

    std::optional<End> settle(NodeOutcome outcome);
    records::NodeResult finished(records::NodeStatus status, uint32_t attempts) const;
    // The node's event; `outputs`, when given, are written with it.
    void event(std::string_view kind, std::string_view message, vx::OrderedMap<vx::Json>* outputs = nullptr) const;

    NodeTask task_;
    std::chrono::steady_clock::time_point start_;
    uint64_t key_ = 0;
    bool cacheable_ = false;
    bool on_gpu_ = false;
    bool inline_ = false;
    uint32_t attempts_ = 0;  // opened so far
    std::string last_error_;
    std::shared_ptr<const records::NodeType> shared_type_;  // for pool attempts
    std::shared_ptr<const vx::Json> shared_inputs_;
    std::optional<Launched> launched_;
};

// The outputs of the nodes of this run that succeeded or were cached, by
// node id; the results they belong to outlive the map.
using StoredOutputs = std::unordered_map<std::string_view, const vx::OrderedMap<vx::Json>*>;

// The edges into each node of a graph, by the node's id, in the graph's order.
using IncomingEdges = std::unordered_map<std::string_view, std::vector<const records::Edge*>>;
IncomingEdges incoming_edges(const records::Graph& graph);

// The node's params with every wired input port of its type filled from the
// first edge into it: fails when the upstream node has no stored outputs, or
// when a required port's upstream output is missing.
std::expected<vx::Json, std::string> collect_node_inputs(const IncomingEdges& incoming,
                                                         const records::GraphNode& node,
                                                         const records::NodeType& type,
                                                         const StoredOutputs& stored);

// A result for the node with the status and nothing else set.
records::NodeResult node_result(const records::GraphNode& node, records::NodeStatus status);

// An event of the node stamped with the wall clock.
records::RunEvent new_run_event(std::string_view execution_id, const records::GraphNode& node,
                                std::string_view kind, std::string_view message,
                                std::optional<float> progress = std::nullopt,
                                std::optional<vx::OrderedMap<vx::Json>> outputs = std::nullopt);

// A JSON object as an ordered map, its values moved over (anything else
// gives an empty map), and back.
vx::OrderedMap<vx::Json> json_to_output_map(vx::Json object);
vx::Json output_map_to_json(const vx::OrderedMap<vx::Json>& map);

}  // namespace vx::exec
