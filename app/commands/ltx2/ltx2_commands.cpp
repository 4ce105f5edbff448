// The rows of the LTX-2 video tasks.
#include "vx/command/rows.h"

#include "vx/ltx2/ltx2_tasks.h"
#include "vx/requests/video.h"

namespace vx::command {

// Each row ties a command name to a lambda and to the binders that fill its parameters, so the
// binders must stand in the order of the lambda's parameters. The request is moved into
// generate_ltx2, which may rewrite its prompts.
Rows ltx2_commands() {
    using namespace vx::app;
    using kernel::Kernel;
    using Str = std::string;
    Rows t;
    t.push_back(command(
        "generate_ltx2", A,
        [](const Call&, Kernel* k, Ltx2State*& tasks, Ltx2Request& params) {
            return ltx2::generate_ltx2(*k, *tasks, std::move(params));
        },
        kernel_arg(), tasks<Ltx2State>(), req<Ltx2Request>("params")));
    t.push_back(command(
        "get_ltx2_status", A,
        [](const Call&, Ltx2State*& tasks, Str& id) -> Reply { return ltx2::get_ltx2_status(*tasks, id); },
        tasks<Ltx2State>(), req<Str>("taskId")));
    return t;
}

}  // namespace vx::command
