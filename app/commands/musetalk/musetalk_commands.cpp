// The rows of the MuseTalk lip-sync tasks (not built yet).
#include "vx/command/rows.h"

#include "vx/requests/face.h"

namespace vx::command {

Rows musetalk_commands() {
    using namespace vx::app;
    using Str = std::string;
    Rows t;
    t.push_back(command("generate_musetalk", A, todo, kernel_arg(), tasks<MuseTalkState>(),
                        req<MuseTalkRequest>("params")));
    t.push_back(
        command("get_musetalk_status", A, todo, tasks<MuseTalkState>(), req<Str>("taskId")));
    return t;
}

}  // namespace vx::command
