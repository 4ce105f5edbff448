// The rows of the CosyVoice3 speech tasks and batches.
#include "vx/command/rows.h"

#include "vx/cosyvoice3/cosyvoice3_tasks.h"
#include "vx/requests/speech.h"

namespace vx::command {

// Binds three command names to the speech functions, each row listing its argument sources in the
// order of the handler's parameters after the `Call`. Starting a task and asking for its status
// use the same task state type, so both rows must name it.
Rows cosyvoice3_commands() {
    using namespace vx::app;
    using kernel::Kernel;
    using Str = std::string;
    Rows t;
    t.push_back(command(
        "generate_cosyvoice3", A,
        [](const Call&, Kernel* k, Cosyvoice3State*& tasks, Cosyvoice3Request& params) {
            return cosyvoice3::generate_cosyvoice3(*k, *tasks, params);
        },
        kernel_arg(), tasks<Cosyvoice3State>(), req<Cosyvoice3Request>("params")));
    t.push_back(command(
        "get_cosyvoice3_status", A,
        [](const Call&, Cosyvoice3State*& tasks, Str& id) -> Reply {
            return cosyvoice3::get_cosyvoice3_status(*tasks, id);
        },
        tasks<Cosyvoice3State>(), req<Str>("taskId")));
    // A batch has no task state: the handler returns the finished result itself.
    t.push_back(command(
        "generate_cosyvoice3_batch", A,
        [](const Call&, Kernel* k, Cosyvoice3BatchRequest& params) {
            return cosyvoice3::generate_cosyvoice3_batch(*k, params);
        },
        kernel_arg(), req<Cosyvoice3BatchRequest>("params")));
    return t;
}

}  // namespace vx::command
