// The row of the built-in flow templates: the whole list, built anew for each
// call.
#include "vx/command/rows.h"

#include "vx/templates/builtin_templates.h"

namespace vx::command {

Rows flow_templates_commands() {
    Rows t;
    t.push_back(command("flow_list_templates", S, [](const Call&) -> Reply {
        return vx::to_json_value(vx::templates::builtin_flow_templates());
    }));
    return t;
}

}  // namespace vx::command
