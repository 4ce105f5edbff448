// The rows of the model list, and of the model downloads (not built yet).
#include "vx/command/rows.h"

#include "vx/flow/models/model_list.h"

namespace vx::command {

Rows flow_models_commands() {
    using namespace vx::app;
    using Str = std::string;
    Rows t;
    t.push_back(command(
        "flow_list_models", A,
        [](const Call&, kernel::Kernel* k) { return flow::commands::flow_list_models(*k); }, kernel_arg()));
    t.push_back(command("flow_download_model", A, todo, App{}, kernel_arg(),
                        inject<ModelDownloads>("dl"), req<Str>("modelId")));
    t.push_back(command("flow_cancel_model_download", S, todo, inject<ModelDownloads>("dl"),
                        req<Str>("modelId")));
    t.push_back(command("flow_list_model_downloads", S, todo, inject<ModelDownloads>("dl")));
    return t;
}

}  // namespace vx::command
