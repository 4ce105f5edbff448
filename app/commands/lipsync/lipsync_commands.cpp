// The rows of the LatentSync lip-sync tasks.
#include "vx/command/rows.h"

#include "vx/lipsync/lipsync_tasks.h"
#include "vx/requests/face.h"

namespace vx::command {

// Connects the two lip-sync commands to the task functions. Both rows use the same LipSyncState
// table, so the taskId from the first can be looked up by the second.
Rows lipsync_commands() {
    using namespace vx::app;
    using kernel::Kernel;
    using Str = std::string;
    Rows t;
    t.push_back(command(
        "generate_lipsync", A,
        [](const Call&, Kernel* k, LipSyncState*& tasks, LipSyncRequest& params) {
            return lipsync::generate_lipsync(*k, *tasks, params);
        },
        kernel_arg(), tasks<LipSyncState>(), req<LipSyncRequest>("params")));
    // Needs no kernel; the explicit Reply return type converts the plain Json.
    t.push_back(command(
        "get_lipsync_status", A,
        [](const Call&, LipSyncState*& tasks, Str& id) -> Reply { return lipsync::get_lipsync_status(*tasks, id); },
        tasks<LipSyncState>(), req<Str>("taskId")));
    return t;
}

}  // namespace vx::command
