// The rows of the MuseTalk lip-sync tasks.
#include "vx/command/rows.h"

#include "vx/musetalk/musetalk_tasks.h"
#include "vx/requests/face.h"

namespace vx::command {

// The request is passed on by reference, since generate_musetalk only reads it. The status lambda
// names Reply as its return type because the function it calls gives plain JSON and has no failure
// of its own.
Rows musetalk_commands() {
    using namespace vx::app;
    using kernel::Kernel;
    using Str = std::string;
    Rows t;
    t.push_back(command(
        "generate_musetalk", A,
        [](const Call&, Kernel* k, MuseTalkState*& tasks, MuseTalkRequest& params) {
            return musetalk::generate_musetalk(*k, *tasks, params);
        },
        kernel_arg(), tasks<MuseTalkState>(), req<MuseTalkRequest>("params")));
    t.push_back(command(
        "get_musetalk_status", A,
        [](const Call&, MuseTalkState*& tasks, Str& id) -> Reply { return musetalk::get_musetalk_status(*tasks, id); },
        tasks<MuseTalkState>(), req<Str>("taskId")));
    return t;
}

}  // namespace vx::command
