// The row of the built-in flow templates (not built yet).
#include "vx/command/rows.h"

namespace vx::command {

Rows flow_templates_commands() {
    Rows t;
    t.push_back(command("flow_list_templates", S, todo));
    return t;
}

}  // namespace vx::command
