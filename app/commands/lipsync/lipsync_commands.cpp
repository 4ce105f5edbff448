// The rows of the LatentSync lip-sync tasks (not built yet).
#include "vx/command/rows.h"

#include "vx/requests/face.h"

namespace vx::command {

Rows lipsync_commands() {
    using namespace vx::app;
    using Str = std::string;
    Rows t;
    t.push_back(command("generate_lipsync", A, todo, kernel_arg(), tasks<LipSyncState>(),
                        req<LipSyncRequest>("params")));
    t.push_back(command("get_lipsync_status", A, todo, tasks<LipSyncState>(), req<Str>("taskId")));
    return t;
}

}  // namespace vx::command
