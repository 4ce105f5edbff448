// The rows of the CosyVoice3 speech tasks (not built yet).
#include "vx/command/rows.h"

#include "vx/requests/speech.h"

namespace vx::command {

Rows cosyvoice3_commands() {
    using namespace vx::app;
    using Str = std::string;
    Rows t;
    t.push_back(command("generate_cosyvoice3", A, todo, kernel_arg(), tasks<Cosyvoice3State>(),
                        req<Cosyvoice3Request>("params")));
    t.push_back(
        command("get_cosyvoice3_status", A, todo, tasks<Cosyvoice3State>(), req<Str>("taskId")));
    t.push_back(command("generate_cosyvoice3_batch", A, todo, kernel_arg(),
                        req<Cosyvoice3BatchRequest>("params")));
    return t;
}

}  // namespace vx::command
