// One node of a run from start to end: its input object from the upstream
// outputs, the cancel checks, the cache look-up, the attempts under the
// node's time-out and the run's GPU permit, the required-output check, the
// cache store and the node's events. A node failure lives in the NodeResult;
// run_node reports an error only when the node operation itself threw.
#pragma once

#include "vx/exec/event_log.h"
#include "vx/exec/node_runner.h"
#include "vx/json.h"
#include "vx/record.h"
#include "vx/records/catalogue_records.h"
#include "vx/records/graph_records.h"
#include "vx/records/run_records.h"
#include "vx/semaphore.h"

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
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
    // How often a running attempt's waiter looks at the cancel flag.
    std::chrono::milliseconds cancel_poll{50};
};

// Everything one node task owns; the shared parts are reference-counted.
struct NodeTask {
    records::GraphNode node;
    std::string execution_id;
    records::NodeType node_type;
    std::filesystem::path cache_dir;
    vx::Json inputs = vx::Json::object();
    std::shared_ptr<NodeRunner> runner;
    std::shared_ptr<vx::Semaphore> gpu_permits;  // one permit per run
    CancelFlag cancel;
    std::shared_ptr<RunEventLog> events;
    ModelFingerprint model_fingerprint;
    bool use_cache = true;
    bool refresh = false;
    ExecTimings timings;
};

// Runs the node. `abort` is the executor dropping the task: once requested
// the node writes no further event, stops its attempt and returns at once
// (its result is not used). The error is the text of an exception thrown by
// the node operation.
std::expected<records::NodeResult, std::string> run_node(NodeTask task, std::stop_token abort = {});

// Outputs objects of the nodes of this run that succeeded or were cached.
using StoredOutputs = std::unordered_map<std::string, vx::Json>;

// The node's params with every wired input port of its type filled from the
// first edge into it: fails when the upstream node has no stored outputs, or
// when a required port's upstream output is missing.
std::expected<vx::Json, std::string> collect_node_inputs(const records::Graph& graph,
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

// A JSON object as an ordered map (anything else gives an empty map), and back.
vx::OrderedMap<vx::Json> json_to_output_map(const vx::Json& object);
vx::Json output_map_to_json(const vx::OrderedMap<vx::Json>& map);

}  // namespace vx::exec
