// One command by name with its JSON arguments: the reply value, or the failure
// text the front end would show. This is the door the UI server, vxinvoke and
// the tests go through.
#pragma once

#include "vx/json.h"

#include <expected>
#include <string>
#include <string_view>

namespace vx::app {

std::expected<Json, std::string> invoke(std::string_view command, const Json& args);

}  // namespace vx::app
