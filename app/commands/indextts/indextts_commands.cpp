// The rows of the IndexTTS speech tasks.
#include "vx/command/rows.h"

#include "vx/indextts/indextts_tasks.h"
#include "vx/requests/speech.h"

namespace vx::command {

// Builds the command rows that tie the IndexTTS task functions to their argument sources. Both
// rows take the same IndexttsState, so the id answered by generate_indextts can then be polled
// through get_indextts_status.
Rows indextts_commands() {
    using namespace vx::app;
    using kernel::Kernel;
    using Str = std::string;
    Rows t;
    t.push_back(command(
        "generate_indextts", A,
        [](const Call&, AppHandle& app, Kernel* k, IndexttsState*& tasks, IndexttsRequest& params) {
            return indextts::generate_indextts(app, *k, *tasks, params);
        },
        App{}, kernel_arg(), tasks<IndexttsState>(), req<IndexttsRequest>("params")));
    // The start reply carries the id under the same "taskId" key.
    t.push_back(command(
        "get_indextts_status", A,
        [](const Call&, IndexttsState*& tasks, Str& id) -> Reply { return indextts::get_indextts_status(*tasks, id); },
        tasks<IndexttsState>(), req<Str>("taskId")));
    return t;
}

}  // namespace vx::command
