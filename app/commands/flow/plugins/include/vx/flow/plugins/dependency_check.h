// What a graph needs before it can run: the model requirements of the nodes
// a run executes, the plugins behind node types nobody provides, the gate a
// run submission passes (one text listing every problem with a hint), and
// the dependency report of the graph check command.
#pragma once

#include "vx/flow/plugins/plugins.h"
#include "vx/flow/workers/run_context.h"
#include "vx/graph/graph_json.h"
#include "vx/kernel/kernel.h"
#include "vx/records/catalogue_records.h"
#include "vx/records/model_records.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vx::app::flow {

// (model id, node-type key).
using ModelRequirement = std::pair<std::string, std::string>;

// The model ids a node needs: those of node_requires_for_params, else the
// type's `requires`; a speech card that names a trained voice needs the
// model of the voice's own engine, whatever its "model" says. A value that
// is not an object reads as the type's `requires`.
std::vector<std::string> node_model_ids(const records::NodeType& type, const vx::OrderedMap<vx::Json>& params);
std::vector<std::string> node_model_ids(const records::NodeType& type, const vx::Json& params);

// The pairs of the enabled nodes the run executes (see nodes_to_run), sorted
// by model id then node type, without repeats. Unknown types add nothing.
std::vector<ModelRequirement> run_model_requirements(const records::Graph& graph,
                                                     const std::vector<records::NodeType>& types,
                                                     const std::optional<std::vector<std::string>>& targets);

// How to get a model that is not on disk: "；可在「模型」面板一键下载", the
// manual text, or "；需手工放置".
std::string model_source_hint(const records::ModelEntry& entry);
// One line per requirement whose model is unknown, absent or partly present,
// or lacks what its node type needs beyond the entry's files (that refusal
// before the source hint).
std::vector<std::string> missing_model_lines(const records::ModelCatalog& catalog,
                                             const std::filesystem::path& models_root,
                                             const std::vector<ModelRequirement>& requirements);

// The plugins the graph's enabled nodes use: the loaded plugins behind types
// that are not built in (sorted, once each), and a row per node type that
// neither the built-ins nor `types` offer, ordered by node type.
struct GraphPluginStatus {
    std::vector<std::string> plugins_ok;
    std::vector<records::MissingPluginRow> missing;
};
GraphPluginStatus graph_models_status(const records::Graph& graph, const std::vector<records::NodeType>& types,
                                      const PluginLoad& load);
// One line of the refusal for a missing or broken plugin.
std::string missing_plugin_lines(const records::MissingPluginRow& row);

// The plugins as the worker table takes them.
std::vector<WorkerPlugin> worker_plugins(const std::vector<LoadedPlugin>& loaded);

// Where a run looks for its workers' programs: the worker table of the
// settings and plugins, and the data home under which the built-in ones sit.
struct WorkerPlaces {
    WorkerTable table;
    std::filesystem::path data_home;
};
WorkerPlaces worker_places(const kernel::Kernel& kernel, const PluginLoad& load);

// One row per (worker, node type) of the enabled nodes the run executes whose
// program is not installed where the run looks for it: a built-in or a
// plugin's worker where `places` look, a trainer at its place under the
// data home. The row's worker is then the trainer's name.
std::vector<records::MissingWorkerRow> missing_worker_rows(const records::Graph& graph,
                                                           const std::vector<records::NodeType>& types,
                                                           const std::optional<std::vector<std::string>>& targets,
                                                           const WorkerPlaces& places);
// One line of the refusal for a missing worker program.
std::string missing_worker_line(const records::MissingWorkerRow& row);

// The gate a run submission passes after normalising and validating the
// graph against `types`, with the plugin load, catalogue, models folder and
// worker places given: error-level findings (with the missing plugins)
// give "工作流校验未通过：…"; otherwise missing models give
// "运行前缺少模型，请先在「模型」面板补齐：\n…", and missing worker programs
// (with the models, in one list) "运行前缺少模型或 worker 程序，请先补齐：\n…".
std::expected<void, std::string> check_run_dependencies_with(const records::Graph& graph,
                                                             const std::vector<records::NodeType>& types,
                                                             const std::vector<graph::GraphIssue>& issues,
                                                             const std::optional<std::vector<std::string>>& targets,
                                                             const PluginLoad& load,
                                                             const records::ModelCatalog& catalog,
                                                             const std::filesystem::path& models_root,
                                                             const WorkerPlaces& places);

// The dependency report of a normalised graph: plugins and workers as above,
// one row per model the runnable nodes need (ordered by id), counts and `ok`.
records::GraphCheckResult check_graph_requirements(const records::Graph& graph,
                                                   const std::vector<records::NodeType>& types,
                                                   const PluginLoad& load, const records::ModelCatalog& catalog,
                                                   const std::filesystem::path& models_root,
                                                   const WorkerPlaces& places);

namespace commands {
// Never fails once the graph has decoded.
std::expected<Json, std::string> flow_check_graph(const kernel::Kernel& kernel, records::Graph& graph);
}  // namespace commands

}  // namespace vx::app::flow
