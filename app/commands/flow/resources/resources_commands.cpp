// The rows of the hardware snapshot and the VRAM budget.
#include "vx/command/rows.h"

#include "vx/flow/resources/hw_monitor.h"

namespace vx::command {

Rows flow_resources_commands() {
    Rows t;
    t.push_back(command("flow_hardware", S, [](const Call&) -> Reply {
        return vx::to_json_value(vx::app::hardware_report());
    }));
    t.push_back(command(
        "flow_set_vram_budget", S,
        [](const Call&, std::optional<uint32_t>& gb) {
            return to_reply(vx::app::set_vram_budget(gb));
        },
        opt<uint32_t>("gb")));
    return t;
}

}  // namespace vx::command
