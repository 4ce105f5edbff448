// Reaching a run from outside: flow_cancel stops a waiting run (it leaves its
// lane) or a running one (its cancel flag is raised and its worker process
// trees are killed); flow_get_run reads a finished run's result.json back.
#pragma once

#include "vx/flow/queue/run_queue.h"
#include "vx/flow/run/flow_state.h"
#include "vx/events/events.h"
#include "vx/json.h"

#include <expected>
#include <string>
#include <string_view>

namespace vx::app::commands {

// Always succeeds (null): unknown and finished runs are left alone. Takes one
// lock at a time and kills only after the pid set's lock is released.
std::expected<void, std::string> flow_cancel(const AppHandle& app, FlowState& state, RunQueue& q,
                                             std::string_view execution_id);

// The run's outcome, or null while the run has no result.json (waiting,
// running, cancelled while waiting, failed to start, unknown, or an id that is
// not one plain folder name). Fails when result.json exists but cannot be
// read or does not read as an outcome.
std::expected<Json, std::string> flow_get_run(std::string_view execution_id);

}  // namespace vx::app::commands
