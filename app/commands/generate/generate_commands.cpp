// The rows of the image tasks and the kernel plugin tasks (not built yet).
#include "vx/command/rows.h"

#include "vx/requests/image.h"

namespace vx::command {

Rows generate_commands() {
    using namespace vx::app;
    using Str = std::string;
    Rows t;
    t.push_back(
        command("generate_image", A, todo, tasks<ImageTaskState>(), req<T2IRequest>("params")));
    t.push_back(command("generate_portrait", A, todo, tasks<ImageTaskState>(),
                        req<PortraitRequest>("params")));
    t.push_back(
        command("image_to_image", A, todo, tasks<ImageTaskState>(), req<I2IRequest>("params")));
    t.push_back(command("get_image_status", A, todo, tasks<ImageTaskState>(), req<Str>("taskId")));
    t.push_back(command("t2i", A, todo, kernel_arg(), req<LegacyT2IRequest>("request")));
    t.push_back(command("t2v", A, todo, kernel_arg(), req<Str>("prompt")));
    return t;
}

}  // namespace vx::command
