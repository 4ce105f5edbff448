// The model panel's listing: every catalogue model with the presence of its
// files under the models folder and the node types that may need it.
// Presence is metadata only (see vx/models/readiness.h); nothing is cached.
#pragma once

#include "vx/json.h"
#include "vx/kernel/kernel.h"
#include "vx/records/catalogue_records.h"
#include "vx/records/model_records.h"

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace vx::app::flow {

// One row per entry, in catalogue order. `used_by` holds, in the order of
// `types`, the key of every type that may need the entry: through any of its
// selectable model families when it has them, else through its `requires`.
std::vector<records::ModelStatusRow> collect_model_status_rows(std::span<const records::ModelEntry> models,
                                                               const std::filesystem::path& models_root,
                                                               const std::vector<records::NodeType>& types);

namespace commands {
// Fails only when the built-in manifest does not parse.
std::expected<Json, std::string> flow_list_models(const kernel::Kernel& kernel);
}  // namespace commands

}  // namespace vx::app::flow
