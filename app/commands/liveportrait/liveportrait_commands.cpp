// The rows of the LivePortrait portrait tasks (not built yet).
#include "vx/command/rows.h"

#include "vx/requests/face.h"

namespace vx::command {

Rows liveportrait_commands() {
    using namespace vx::app;
    using Str = std::string;
    Rows t;
    t.push_back(command("generate_liveportrait", A, todo, kernel_arg(), tasks<LivePortraitState>(),
                        req<LivePortraitRequest>("params")));
    t.push_back(command("get_liveportrait_status", A, todo, tasks<LivePortraitState>(),
                        req<Str>("taskId")));
    return t;
}

}  // namespace vx::command
