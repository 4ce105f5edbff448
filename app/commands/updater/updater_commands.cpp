// The rows of the self-update commands (not built yet).
#include "vx/command/rows.h"

namespace vx::command {

Rows updater_commands() {
    Rows t;
    t.push_back(command("update_check", A, todo, App{}));
    t.push_back(command("update_install", A, todo, App{}));
    return t;
}

}  // namespace vx::command
