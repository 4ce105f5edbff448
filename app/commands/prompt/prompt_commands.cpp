// The rows of prompt optimisation and rendering (not built yet).
#include "vx/command/rows.h"

#include "vx/requests/prompt.h"

namespace vx::command {

Rows prompt_commands() {
    using namespace vx::app;
    Rows t;
    t.push_back(
        command("optimize_ltx2_prompt", A, todo, kernel_arg(), req<OptimizeRequest>("params")));
    t.push_back(
        command("render_optimized_prompt", A, todo, kernel_arg(), req<RenderRequest>("params")));
    return t;
}

}  // namespace vx::command
