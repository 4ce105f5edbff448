// The executor core: runs one normalised, validated graph for one run and
// returns its outcome. It writes graph.json, opens events.jsonl, runs the
// layers one after another (the nodes of a layer side by side, their work on
// pool threads unless the runner runs it inline), stops after the first layer
// in which something went wrong and closes the run with finish_run. It knows
// nothing of workers, queues or settings.
#pragma once

#include "vx/exec/event_log.h"
#include "vx/exec/node_exec.h"
#include "vx/exec/node_runner.h"
#include "vx/records/catalogue_records.h"
#include "vx/records/graph_records.h"
#include "vx/records/run_records.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::exec {

struct ExecutorOptions {
    // Built-in types first, then plugin types; the first key match wins.
    std::vector<records::NodeType> node_types;
    // Holds the run folders (one per execution id) and the node cache "_cache".
    std::filesystem::path root;
    // The node cache folder when not root's "_cache" (a lane's cache of its own).
    std::filesystem::path cache_dir;
    // Run-to-here targets; none runs what the graph's output nodes need.
    std::optional<std::vector<std::string>> targets;
    std::shared_ptr<NodeRunner> runner;
    // Receives every event after it is in events.jsonl; may be null.
    std::shared_ptr<RunEventSink> sink;
    ModelFingerprint model_fingerprint;
    bool use_cache = true;  // consult and fill the node cache at all
    bool refresh = false;   // skip look-ups, still store results
    ExecTimings timings;
};

// Stores the targets; an empty list is stored as none.
ExecutorOptions set_run_targets(ExecutorOptions options, std::optional<std::vector<std::string>> targets);

// Runs the graph to its end; never fails: every problem is in the outcome.
// Blocks the calling thread, which does every node's look-up, events and
// inline work; other node work runs on the task pool.
records::RunOutcome execute_run(const ExecutorOptions& options, std::string_view execution_id,
                                const records::Graph& graph, CancelFlag cancel);

}  // namespace vx::exec
