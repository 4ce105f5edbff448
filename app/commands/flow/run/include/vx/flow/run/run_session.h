// flow_run: one run session from submission to reply. It normalises and
// checks the graph, queues the run, waits (polling) until it is admitted,
// checks GPU memory, prepares the run's worker table and context, hands the
// graph to the executor, and cleans up: worker sessions stopped, the run's
// registration removed, its queue slot released. The reply is the outcome.
#pragma once

#include "vx/catalog/path_params.h"
#include "vx/flow/queue/run_queue.h"
#include "vx/uuid.h"
#include "vx/flow/run/flow_state.h"
#include "vx/events/events.h"
#include "vx/clock.h"
#include "vx/kernel/kernel.h"
#include "vx/records/graph_records.h"
#include "vx/records/run_records.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::app {

class ServiceDir;

// The arguments of one submission as the command decodes them.
struct FlowRunArgs {
    records::Graph graph;
    std::optional<std::string> execution_id;
    std::optional<std::string> label;
    std::optional<std::vector<std::string>> targets;
    bool refresh = false;
    bool ephemeral = false;
    bool quiet = false;
    // A quiet run whose start and end still reach the window (the agent
    // path's, so that the flow page's run log shows them).
    bool announced = false;
    bool low_priority = false;
    // A remote caller's run: where every path its nodes use may lead (the
    // node runner refuses a node whose inputs lead elsewhere). Its node
    // cache is its own, apart from the window user's.
    std::optional<catalog::RemoteReach> reach;
    // The address of the agent that submitted it, kept in its status file.
    std::optional<std::string> caller;
};

struct RunSessionParams {
    Clock* clock = &real_clock();                    // the poll sleep and the waiting time
    std::chrono::milliseconds poll_interval{120};    // between two looks at the queue
    std::uint64_t wait_limit_ms = 3'600'000;         // waiting longer than this gives up
};

// True once a run submitted at `submitted_ms` has waited more than the
// limit at `now_ms`; a clock that went back counts as no wait.
bool waited_too_long(std::uint64_t submitted_ms, std::uint64_t now_ms, std::uint64_t limit_ms);

// The session. Fails (nothing created) on a graph that does not pass its
// checks, an execution id that cannot name a run folder or is already queued
// or running, and a full lane; fails after queueing on a wait past the limit
// and on a GPU-memory refusal. Once the run is admitted it always answers
// with the outcome.
std::expected<records::RunOutcome, std::string> run_flow_session(const AppHandle& app, const kernel::Kernel& kernel,
                                                                 FlowState& state, RunQueue& q, FlowRunArgs args,
                                                                 const RunSessionParams& params = {});

namespace commands {

std::expected<records::RunOutcome, std::string> flow_run(
    const AppHandle& app, const kernel::Kernel& kernel, FlowState& state, ServiceDir& services, RunQueue& q,
    records::Graph graph, std::optional<std::string> execution_id, std::optional<std::string> label,
    std::optional<std::vector<std::string>> targets, std::optional<bool> refresh, std::optional<bool> ephemeral,
    std::optional<bool> quiet, std::optional<bool> low_priority);

}  // namespace commands

}  // namespace vx::app
