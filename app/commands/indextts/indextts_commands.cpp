// The rows of the IndexTTS speech tasks (not built yet).
#include "vx/command/rows.h"

#include "vx/requests/speech.h"

namespace vx::command {

Rows indextts_commands() {
    using namespace vx::app;
    using Str = std::string;
    Rows t;
    t.push_back(command("generate_indextts", A, todo, App{}, kernel_arg(), tasks<IndexttsState>(),
                        req<IndexttsRequest>("params")));
    t.push_back(
        command("get_indextts_status", A, todo, tasks<IndexttsState>(), req<Str>("taskId")));
    return t;
}

}  // namespace vx::command
