// The command dispatcher: matches one of the program's 142 command names,
// obtains each argument (decoded from the payload by its key, or injected
// from the managed state), runs the command on the calling thread (synchronous
// commands) or on the task pool (asynchronous ones) and settles the answer
// once. vx::app::invoke (invoke.h) is the blocking form built on dispatch().
#pragma once

#include "vx/command/command.h"
#include "vx/dispatch/managed_state.h"
#include "vx/events/events.h"
#include "vx/json.h"
#include "vx/kernel/kernel.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vx::app {

// Builds the managed state objects once (later calls keep the first set) and
// makes them the ones every command is given. Called by start-up after the
// kernel exists, and by vxinvoke after its bootstrap.
void start_dispatcher(const kernel::Kernel& kernel);
// Replaces the managed state with fresh objects for `kernel` (tests).
void restart_dispatcher(const kernel::Kernel& kernel);
// Drops the managed state: injected arguments then fail (tests).
void stop_dispatcher();
// The managed state in force (null before start_dispatcher): for servers
// that share it with the commands, such as the MCP tools.
std::shared_ptr<StateRegistry> managed_state();

using Answer = std::move_only_function<void(Reply)>;

// The invocation handler. False when `command` is not a command name (the
// answer is dropped unsettled; the caller answers "Command {} not found").
// True otherwise: a synchronous command has been answered before this
// returns; an asynchronous one is answered later from the task pool, exactly
// once, and nothing of it has been decoded when this returns.
bool dispatch(std::string_view command, Payload payload, Answer answer);

// ---- the command table, for the UI server, tools and tests ----

// All 142 commands in table order.
std::span<const CommandInfo> command_table();
// The command of that exact name (byte for byte), or null.
const CommandInfo* find_command(std::string_view name);

}  // namespace vx::app
