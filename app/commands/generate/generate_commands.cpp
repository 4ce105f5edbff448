// The rows of the image tasks and of the kernel image plugin's commands.
#include "vx/command/rows.h"

#include "vx/generate/image_tasks.h"
#include "vx/generate/plugin_tasks.h"
#include "vx/requests/image.h"

namespace vx::command {

// Binds the image commands to two different back ends. The first four rows share the
// ImageTaskState table: three start a task and return its record at once, and get_image_status is
// then polled with the taskId from that record. The last two go to the kernel plugin functions and
// leave the table alone.
Rows generate_commands() {
    using namespace vx::app;
    using kernel::Kernel;
    using Str = std::string;
    Rows t;
    t.push_back(command(
        "generate_image", A,
        [](const Call&, ImageTaskState*& tasks, T2IRequest& params) { return generate::generate_image(*tasks, params); },
        tasks<ImageTaskState>(), req<T2IRequest>("params")));
    t.push_back(command(
        "generate_portrait", A,
        [](const Call&, ImageTaskState*& tasks, PortraitRequest& params) {
            return generate::generate_portrait(*tasks, params);
        },
        tasks<ImageTaskState>(), req<PortraitRequest>("params")));
    t.push_back(command(
        "image_to_image", A,
        [](const Call&, ImageTaskState*& tasks, I2IRequest& params) { return generate::image_to_image(*tasks, params); },
        tasks<ImageTaskState>(), req<I2IRequest>("params")));
    // This function returns a plain Json, not an expected, so the lambda names Reply as its return
    // type. An unknown id is a null reply, not a failure.
    t.push_back(command(
        "get_image_status", A,
        [](const Call&, ImageTaskState*& tasks, Str& id) -> Reply { return generate::get_image_status(*tasks, id); },
        tasks<ImageTaskState>(), req<Str>("taskId")));
    t.push_back(command(
        "t2i", A, [](const Call&, Kernel* k, LegacyT2IRequest& request) { return generate::t2i(*k, request); },
        kernel_arg(), req<LegacyT2IRequest>("request")));
    // The prompt is taken from the call but not used; the ticket does not depend on it.
    t.push_back(command(
        "t2v", A, [](const Call&, Kernel*, Str&) { return generate::t2v(); }, kernel_arg(), req<Str>("prompt")));
    return t;
}

}  // namespace vx::command
