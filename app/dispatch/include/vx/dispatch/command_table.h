// The joined command table as the dispatcher runs it: every feature's rows in
// the declared order. Internal to the dispatcher.
#pragma once

#include "vx/command/command.h"

#include <span>
#include <string_view>
#include <vector>

namespace vx::app::dispatch_detail {

using command::Call;
using command::Command;

// The 142 commands in table order, built once.
const std::vector<Command>& commands();
// The declared order that commands() follows, name by name.
std::span<const std::string_view> declared_order();

}  // namespace vx::app::dispatch_detail
