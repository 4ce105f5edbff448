// The rows of prompt optimisation and rendering.
#include "vx/command/rows.h"

#include "vx/prompt/prompt.h"

namespace vx::command {

// Builds the table rows for the two prompt commands. Each handler gets the kernel and the request
// read from "params", calls the matching prompt function and passes its result, value or failure
// text, through to_reply.
Rows prompt_commands() {
    using namespace vx::app;
    using kernel::Kernel;
    Rows t;
    t.push_back(command(
        "optimize_ltx2_prompt", A,
        [](const Call&, Kernel* k, OptimizeRequest& params) {
            return to_reply(prompt::optimize_ltx2_prompt(*k, params));
        },
        kernel_arg(), req<OptimizeRequest>("params")));
    t.push_back(command(
        "render_optimized_prompt", A,
        [](const Call&, Kernel* k, RenderRequest& params) {
            return to_reply(prompt::render_optimized_prompt(*k, params));
        },
        kernel_arg(), req<RenderRequest>("params")));
    return t;
}

}  // namespace vx::command
