// The command table. Today it holds the program's own identity command only;
// every feature's commands are added here as they are built.
#include "vx/app/invoke.h"

#include "vx/app/version.h"

#include <fmt/format.h>

namespace vx::app {

std::expected<Json, std::string> invoke(std::string_view command, const Json& /*args*/) {
    if (command == "version") return Json(std::string(kVersion));
    return std::unexpected(fmt::format("Command {} not found", command));
}

}  // namespace vx::app
