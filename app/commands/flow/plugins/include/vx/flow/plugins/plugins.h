// Worker plugins on disk: reading one "plugin.json", finding the manifests
// under plugins/ and in the "flow.plugin_manifests" setting, the report row
// of every manifest, and the node types in use (built-in first, then the
// types of each loaded plugin). Nothing is cached: every call reads the
// plugins folder again. Starting a plugin's worker belongs to the run.
#pragma once

#include "vx/graph/graph_json.h"
#include "vx/json.h"
#include "vx/kernel/kernel.h"
#include "vx/records/catalogue_records.h"
#include "vx/records/graph_records.h"
#include "vx/records/plugin_records.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::app::flow {

// One usable manifest and the folder that holds its file (the data home
// when the manifest path has no parent).
struct LoadedPlugin {
    records::PluginManifest manifest;
    std::filesystem::path folder;
};

// What one look at the plugins gives: the usable manifests and a row with
// `ok` false for every manifest that could not be read, parsed or accepted,
// each list in the order its manifests were found.
struct PluginLoad {
    std::filesystem::path data_home;  // the rows' paths are relative to it
    std::vector<LoadedPlugin> loaded;
    std::vector<records::PluginStatusRow> failures;
};

// The bytes of one manifest file to a record, every absent optional key
// filled; the failure reads "{message} at line {line} column {column}".
std::expected<records::PluginManifest, std::string> parse_plugin_manifest(std::string_view bytes);

// The default `params` of a plugin node: {"type":"object","properties":{}}.
vx::Json empty_params_schema();

// `path` without the `base` prefix when it lies under `base`, else the whole
// path; every "\" becomes "/".
std::string relative_slash_path(const std::filesystem::path& path, const std::filesystem::path& base);

// The row of a manifest that failed: named after its folder ("?" when it has
// none), path relative to the data home, `error` the text.
records::PluginStatusRow plugin_error_row(const std::filesystem::path& candidate,
                                          const std::filesystem::path& data_home, std::string error);

// Finds and loads the manifests: plugins/<folder>/plugin.json under the data
// home (folders starting with "_" or "." skipped, sorted by path), then the
// paths of `extra_manifests` (split at spaces, commas, semicolons and line
// feeds; relative ones joined to the data home). A file met twice loads once.
PluginLoad load_plugin_manifests_at(const std::filesystem::path& data_home,
                                    const std::optional<std::string>& extra_manifests);
// The same for the data home of the process and the kernel's setting.
PluginLoad load_plugin_manifests(const kernel::Kernel& kernel);
// Only the usable manifests.
std::vector<LoadedPlugin> list_plugin_manifests(const kernel::Kernel& kernel);

// The built-in node types followed by the types of each loaded plugin, in
// load order and, within one plugin, in the order of its nodes. Nothing is
// merged: look-ups take the first entry with a key.
std::vector<records::NodeType> node_types_with_plugins(const std::vector<LoadedPlugin>& plugins);
std::vector<records::NodeType> load_node_types(const kernel::Kernel& kernel);

// The model catalogue in use: the built-in manifest, the models of these
// plugins, then the supplementary manifest. Fails only on a built-in
// manifest that does not parse (a defect of the build).
std::expected<records::ModelCatalog, std::string> load_model_catalog(const PluginLoad& load);

// The plugin list: a row per loaded manifest, then the failure rows, sorted
// by name (stable, bytes).
std::vector<records::PluginStatusRow> plugin_status_rows(const PluginLoad& load);

namespace commands {
// None of these fails; the graph has been decoded by the dispatcher.
std::expected<Json, std::string> flow_list_plugins(const kernel::Kernel& kernel);
std::expected<Json, std::string> flow_list_node_types(const kernel::Kernel& kernel);
std::expected<Json, std::string> flow_validate(const kernel::Kernel& kernel, records::Graph& graph);
}  // namespace commands

}  // namespace vx::app::flow
