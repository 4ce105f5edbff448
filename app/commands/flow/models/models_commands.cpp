// The rows of the model list and of the model downloads.
#include "vx/command/rows.h"

#include "vx/flow/downloads/downloads.h"
#include "vx/flow/models/model_list.h"

namespace vx::command {

// Builds the rows that make the model listing and the model downloads callable by name. The
// argument sources after each lambda follow its parameters in order, starting after Call, so the
// two must change together. The download, cancel and download-list rows inject the same "dl"
// table, which lets a cancel find a running download.
Rows flow_models_commands() {
    using namespace vx::app;
    using Str = std::string;
    Rows t;
    t.push_back(command(
        "flow_list_models", A,
        [](const Call&, kernel::Kernel* k) { return flow::commands::flow_list_models(*k); }, kernel_arg()));
    t.push_back(command(
        "flow_download_model", A,
        [](const Call&, AppHandle app, kernel::Kernel* k, ModelDownloads* dl, const Str& id) {
            return downloads::flow_download_model(app, *k, *dl, id);
        },
        App{}, kernel_arg(), inject<ModelDownloads>("dl"), req<Str>("modelId")));
    // The result is wrapped in Json to fit the row's return type.
    t.push_back(command(
        "flow_cancel_model_download", S,
        [](const Call&, ModelDownloads* dl, const Str& id) -> std::expected<Json, std::string> {
            return Json(downloads::flow_cancel_model_download(*dl, id));
        },
        inject<ModelDownloads>("dl"), req<Str>("modelId")));
    t.push_back(command(
        "flow_list_model_downloads", S,
        [](const Call&, ModelDownloads* dl) -> std::expected<Json, std::string> {
            return downloads::flow_list_model_downloads(*dl);
        },
        inject<ModelDownloads>("dl")));
    return t;
}

}  // namespace vx::command
