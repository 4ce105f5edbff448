// The rows of the LivePortrait animation tasks.
#include "vx/command/rows.h"

#include "vx/liveportrait/liveportrait_tasks.h"
#include "vx/requests/face.h"

namespace vx::command {

// Connects the two LivePortrait commands to the task functions. Both rows name the same
// LivePortraitState table, which is how a taskId handed out by the first is found by the second.
Rows liveportrait_commands() {
    using namespace vx::app;
    using kernel::Kernel;
    using Str = std::string;
    Rows t;
    t.push_back(command(
        "generate_liveportrait", A,
        [](const Call&, Kernel* k, LivePortraitState*& tasks, LivePortraitRequest& params) {
            return liveportrait::generate_liveportrait(*k, *tasks, params);
        },
        kernel_arg(), tasks<LivePortraitState>(), req<LivePortraitRequest>("params")));
    // The status needs the table and the id but no kernel; Reply is spelled out because the
    // function returns plain Json.
    t.push_back(command(
        "get_liveportrait_status", A,
        [](const Call&, LivePortraitState*& tasks, Str& id) -> Reply {
            return liveportrait::get_liveportrait_status(*tasks, id);
        },
        tasks<LivePortraitState>(), req<Str>("taskId")));
    return t;
}

}  // namespace vx::command
