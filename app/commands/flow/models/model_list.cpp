// The model listing of the model panel: rows over the assembled catalogue,
// the node types that use each model, and the reply sorted by id.
#include "vx/flow/models/model_list.h"

#include "vx/flow/plugins/plugins.h"
#include "vx/models/families.h"
#include "vx/models/manifest.h"
#include "vx/models/readiness.h"
#include "vx/paths.h"

#include <algorithm>

namespace vx::app::flow {

namespace fs = std::filesystem;

std::vector<records::ModelStatusRow> collect_model_status_rows(std::span<const records::ModelEntry> models,
                                                               const fs::path& models_root,
                                                               const std::vector<records::NodeType>& types) {
    // The ids each type may need, computed once for all entries.
    std::vector<std::vector<std::string>> needs;
    needs.reserve(types.size());
    for (const auto& t : types) needs.push_back(models::family_requirement_options(t.key).value_or(t.requires_models));

    std::vector<records::ModelStatusRow> rows;
    rows.reserve(models.size());
    for (const auto& entry : models) {
        std::vector<std::string> used_by;
        for (size_t i = 0; i < types.size(); ++i)
            if (std::find(needs[i].begin(), needs[i].end(), entry.id) != needs[i].end()) used_by.push_back(types[i].key);
        rows.push_back(records::model_status_row(entry, models::model_files_presence(models_root, entry),
                                                 std::move(used_by)));
    }
    return rows;
}

namespace commands {

std::expected<Json, std::string> flow_list_models(const kernel::Kernel& kernel) {
    const fs::path root = models::models_dir();
    const PluginLoad load = load_plugin_manifests(kernel);
    auto catalog = load_model_catalog(load);
    if (!catalog) return std::unexpected(catalog.error());
    const auto types = node_types_with_plugins(load.loaded);
    auto rows = collect_model_status_rows(catalog->models, root, types);
    return vx::to_json_value(
        records::model_list_result(relative_slash_path(root, paths::data_home_dir()), std::move(rows)));
}

}  // namespace commands

}  // namespace vx::app::flow
