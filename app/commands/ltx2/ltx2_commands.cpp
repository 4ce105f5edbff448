// The rows of the LTX-2 video tasks (not built yet).
#include "vx/command/rows.h"

#include "vx/requests/video.h"

namespace vx::command {

Rows ltx2_commands() {
    using namespace vx::app;
    using Str = std::string;
    Rows t;
    t.push_back(command("generate_ltx2", A, todo, kernel_arg(), tasks<Ltx2State>(),
                        req<Ltx2Request>("params")));
    t.push_back(command("get_ltx2_status", A, todo, tasks<Ltx2State>(), req<Str>("taskId")));
    return t;
}

}  // namespace vx::command
