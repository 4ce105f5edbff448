// The dependency gate of a run submission and the graph check report: model
// requirements of the runnable nodes, their presence under the models
// folder, the plugins behind node types that nobody provides, and the
// programs the runnable nodes start (built-in workers, plugins' workers and
// trainers).
#include "vx/flow/plugins/dependency_check.h"

#include "vx/flow/plugins/plugins_messages.h"
#include "vx/flow/plugins/plugin_registry.h"
#include "vx/catalog/builtin_node_types.h"
#include "vx/flow/workers/node_dispatch.h"
#include "vx/graph/normalize.h"
#include "vx/graph/run_plan.h"
#include "vx/models/families.h"
#include "vx/models/manifest.h"
#include "vx/models/readiness.h"
#include "vx/paths.h"
#include "vx/program_found.h"
#include "vx/shell/trained_voice.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

namespace vx::app::flow {

namespace fs = std::filesystem;
using records::Graph;
using records::MissingPluginRow;
using records::ModelCatalog;
using records::ModelEntry;
using records::NodeType;

namespace {

// Linear search by exact key, where the first match wins. The returned pointer refers into the
// caller's vector, so it is valid only while that vector lives unchanged. Null means the type is
// unknown, and callers treat that as a normal case.
const NodeType* find_type(const std::vector<NodeType>& types, std::string_view key) {
    for (const auto& t : types)
        if (t.key == key) return &t;
    return nullptr;
}

// The one node-type key whose "voice" param can override its "model".
constexpr std::string_view kSpeechCard = "tts:tts.synthesize";

// The engine a speech card runs the trained voice it names on: the voice's
// own, whatever the card's "model" says. Nothing for other nodes, a card
// without a voice, or a voice without training output (its run refuses it).
std::optional<std::string> voice_engine(std::string_view key, const vx::Json* voice) {
    // The key is tested before the voice is looked at, so a param named "voice" on any other node
    // type has no effect on its engine.
    if (key != kSpeechCard) return std::nullopt;
    auto named = named_trained_voice(voice);
    return named ? named->backend : std::nullopt;
}

// These two overloads let model_ids run over both forms of params, the ordered map of a graph node
// and a plain JSON value.
const vx::Json* member(const models::NodeParams& params, std::string_view key) { return params.get(key); }
const vx::Json* member(const vx::Json& params, std::string_view key) {
    auto it = params.find(std::string(key));
    // The result points into params, so it must not outlive them. An absent key gives null.
    return it == params.end() ? nullptr : &*it;
}

// The card's params as the engine of its trained voice reads them.
models::NodeParams engine_params(const std::string& engine) { return {{"model", vx::Json(engine)}}; }

// Asks for the models with one of two inputs. A speech card whose trained voice names an engine is
// looked up with {"model": engine} alone, so its own "model" and other params play no part. Every
// other node is looked up with its params as they stand.
template <class Params>
std::vector<std::string> model_ids(const NodeType& type, const Params& params) {
    std::optional<std::vector<std::string>> ids;
    if (auto engine = voice_engine(type.key, member(params, "voice")))
        ids = models::node_requires_for_params(type.key, engine_params(*engine));
    else
        ids = models::node_requires_for_params(type.key, params);
    // Only an empty optional falls back to the type's list. A present but empty vector is a real
    // answer, meaning that these params need no model.
    return ids ? std::move(*ids) : type.requires_models;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

}  // namespace

std::vector<std::string> node_model_ids(const NodeType& type, const vx::OrderedMap<vx::Json>& params) {
    return model_ids(type, params);
}
std::vector<std::string> node_model_ids(const NodeType& type, const vx::Json& params) {
    // The object test keeps member() and the params lookup away from arrays, strings and null.
    return params.is_object() ? model_ids(type, params) : type.requires_models;
}

std::vector<ModelRequirement> run_model_requirements(const Graph& graph, const std::vector<NodeType>& types,
                                                     const std::optional<std::vector<std::string>>& targets) {
    // An empty optional in `runs` means no restriction, so every enabled node counts. Otherwise a
    // node must also be in the set.
    const auto runs = graph::nodes_to_run(graph, graph::NodeTypeList(types), targets);
    std::vector<ModelRequirement> pairs;
    for (const auto& node : graph.nodes) {
        if (!node.enabled) continue;
        if (runs && !runs->contains(node.id)) continue;
        const NodeType* type = find_type(types, node.type);
        // There is no requirement list to read for an unknown type; graph_models_status is what
        // reports such nodes.
        if (!type) continue;
        for (const auto& id : node_model_ids(*type, node.params)) pairs.emplace_back(id, type->key);
    }
    // unique() drops only neighbouring duplicates, so the sort has to come first. Two nodes of
    // type A that need model m leave one pair (m, A), while a node of type B that needs m keeps
    // its own pair (m, B).
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    return pairs;
}

std::string model_source_hint(const ModelEntry& entry) {
    // Download sources win over a manual text when an entry has both.
    if (!entry.sources.empty()) return std::string(msg::kHintDownload);
    // A manual text of white space alone counts as none, but a usable one is inserted untrimmed.
    if (entry.manual && !paths::trim_white_space(*entry.manual).empty())
        return fmt::format(msg::kHintManual, *entry.manual);
    return std::string(msg::kHintPlaceByHand);
}

std::vector<std::string> missing_model_lines(const ModelCatalog& catalog, const fs::path& models_root,
                                             const std::vector<ModelRequirement>& requirements) {
    std::vector<std::string> lines;
    for (const auto& [id, type] : requirements) {
        const ModelEntry* entry = models::find_model(catalog.models, id);
        if (!entry) {
            lines.push_back(fmt::format(msg::kModelUnknownLine, id, type));
            continue;
        }
        // An entry without files has nothing to look for on disk. Leaving here also keeps the
        // comparison of missing with files.size() below from matching as 0 == 0 and calling the
        // model absent.
        if (entry->files.empty()) continue;
        const size_t missing = models::missing_model_files(models_root, entry->files).size();
        // The node type may lack something even when all the entry's files are there, so this is
        // asked separately from the file count.
        const auto gap = models::node_model_gap(type, id, models_root);
        if (missing == 0 && !gap) continue;
        const std::string hint = (gap ? fmt::format(msg::kHintManual, *gap) : std::string()) + model_source_hint(*entry);
        // With three files listed, three missing reads as absent and one or two missing as
        // partial. None missing with a gap also reads as partial.
        lines.push_back(missing == entry->files.size()
                            ? fmt::format(msg::kModelAbsentLine, entry->title, entry->id, type, hint)
                            : fmt::format(msg::kModelPartialLine, entry->title, entry->id, type, hint));
    }
    return lines;
}

// Looks at all enabled nodes, whatever the targets of a run. Each one ends up as built in (not
// reported), provided by a loaded plugin, or missing.
GraphPluginStatus graph_models_status(const Graph& graph, const std::vector<NodeType>& types,
                                      const PluginLoad& load) {
    const auto builtin = catalog::builtin_node_types();
    const auto registry = load_plugin_registry();
    std::set<std::string> ok;
    std::map<std::string, MissingPluginRow> missing;  // ordered by node type (bytes)
    for (const auto& node : graph.nodes) {
        if (!node.enabled) continue;
        // The built-ins are tested first because `types` may hold them too, and they must not be
        // listed as plugins.
        if (find_type(builtin, node.type)) continue;
        if (const NodeType* t = find_type(types, node.type)) {
            // The type's worker name stands for its plugin in the report. The set sorts the names
            // and keeps one of each.
            ok.insert(t->worker);
            continue;
        }
        // The row's facts are filled in by the first node of a type; later nodes of that type only
        // add their ids, in graph order.
        auto [it, fresh] = missing.try_emplace(node.type);
        MissingPluginRow& row = it->second;
        if (fresh) {
            row.node_type = node.type;
            row.plugin = records::plugin_of_node_type(node.type);
            row.error = records::plugin_load_error(load.failures, row.plugin);
            // A recorded load failure for the plugin makes the row broken; with no failure
            // recorded it is missing.
            row.status = std::string(row.error ? records::model_text::plugin_broken : records::model_text::plugin_missing);
            row.installable = std::any_of(registry.begin(), registry.end(),
                                          [&](const records::RegistryPlugin& p) { return p.name == row.plugin; });
        }
        row.nodes.push_back(node.id);
    }
    GraphPluginStatus out;
    out.plugins_ok.assign(ok.begin(), ok.end());
    for (auto& [_, row] : missing) out.missing.push_back(std::move(row));
    return out;
}

std::string missing_plugin_lines(const MissingPluginRow& row) {
    const std::string nodes =
        row.nodes.empty() ? std::string() : fmt::format(msg::kPluginNodeList, join(row.nodes, msg::kNodeIdSeparator));
    // Broken is tested before installable, so a plugin that failed to load shows its error and no
    // install hint, even if the registry lists it.
    if (row.status == records::model_text::plugin_broken)
        return fmt::format(msg::kPluginBrokenLine, row.node_type, row.plugin, nodes,
                           row.error.value_or(std::string(records::model_text::manifest_load_failed)));
    // The empty last argument fills the slot in which the folder hint below puts the plugin's
    // name.
    if (row.installable)
        return fmt::format(msg::kPluginMissingLine, row.node_type, row.plugin, nodes, msg::kHintInstall, "");
    return fmt::format(msg::kPluginMissingLine, row.node_type, row.plugin, nodes,
                       msg::kHintPluginsFolder, row.plugin);
}

std::vector<WorkerPlugin> worker_plugins(const std::vector<LoadedPlugin>& loaded) {
    std::vector<WorkerPlugin> out;
    out.reserve(loaded.size());
    // Plugins go in unfiltered and in load order; node_program later recognises one without a
    // runtime command by its absence from the table.
    for (const auto& p : loaded) out.push_back({p.manifest.name, p.manifest.runtime.command, p.folder});
    return out;
}

WorkerPlaces worker_places(const kernel::Kernel& kernel, const PluginLoad& load) {
    WorkerPlaces places;
    places.data_home = paths::data_home_dir();
    // data_home must be set before this call, which reads it to build the table.
    places.table = build_worker_table(kernel, places.data_home, worker_plugins(load.loaded));
    return places;
}

namespace {

// The program a node starts as the run will look for it: a trainer at its
// place, a plugin's runtime command or a built-in worker by the worker
// table; with the text that names it when it is not there.
struct NodeProgram {
    // Also the key under which missing_worker_rows remembers its lookups and groups its rows.
    std::string worker;
    fs::path program;
    // The plugin's folder when the worker spec has one, else the data home; handed to
    // program_found with the program.
    fs::path cwd;
    // Built for each program before anything is looked up, and used only if the lookup fails.
    std::string not_found;
};

// Tries a trainer first, then a plugin's worker, then a built-in one. An empty result means there
// is no program to look for, not that one is missing.
std::optional<NodeProgram> node_program(const NodeType& type, const vx::OrderedMap<vx::Json>& params,
                                        const WorkerPlaces& places) {
    if (auto trainer = node_trainer(type, places.data_home))
        return NodeProgram{trainer->name, trainer->program, places.data_home,
                           fmt::format(msg::kTrainerNotFound, trainer->name, trainer->program.string())};
    // A plugin's worker is its runtime command in the table; a plugin without
    // one is not a program to look for.
    const auto plugin = node_plugin_worker(type, params);
    if (plugin && !places.table.contains(*plugin)) return std::nullopt;
    // A trained IndexTTS voice runs on the IndexTTS worker, a trained
    // CosyVoice3 voice in this process.
    const auto engine = voice_engine(type.key, params.get("voice"));
    // An engine of "indextts" goes on to the worker lookup; any other trained engine ends here
    // with no program to check.
    if (engine && *engine != "indextts") return std::nullopt;
    // For a trained voice, node_worker sees only the voice's engine as "model", matching what
    // model_ids does for the model list.
    const auto worker = plugin ? plugin : node_worker(type, engine ? engine_params(*engine) : params);
    if (!worker) return std::nullopt;
    WorkerSpec spec = resolve_worker_exe(places.table, places.data_home, *worker);
    // The text reads spec.program, so it must be built before the return statement moves the path
    // away.
    std::string text = plugin ? fmt::format(msg::kPluginWorkerNotFound, *worker, spec.program.string())
                              : fmt::format(msg::kWorkerNotFound, *worker, spec.program.string(), *worker);
    return NodeProgram{*worker, std::move(spec.program), spec.folder.value_or(places.data_home), std::move(text)};
}

}  // namespace

std::vector<records::MissingWorkerRow> missing_worker_rows(const Graph& graph, const std::vector<NodeType>& types,
                                                           const std::optional<std::vector<std::string>>& targets,
                                                           const WorkerPlaces& places) {
    const auto runs = graph::nodes_to_run(graph, graph::NodeTypeList(types), targets);
    // The ordered map fixes the order of the report: by worker, then by node type.
    std::map<std::pair<std::string, std::string>, records::MissingWorkerRow> rows;  // (worker, node type)
    std::map<std::string, bool> found;  // worker -> installed
    for (const auto& node : graph.nodes) {
        if (!node.enabled) continue;
        if (runs && !runs->contains(node.id)) continue;
        const NodeType* type = find_type(types, node.type);
        if (!type) continue;
        auto wanted = node_program(*type, node.params, places);
        if (!wanted) continue;
        // Each worker name is looked up once per call, and the program and folder of the first
        // node that wants it decide for all later nodes with that name.
        auto [known, fresh] = found.try_emplace(wanted->worker, false);
        if (fresh) known->second = program_found(wanted->program, wanted->cwd);
        if (known->second) continue;
        // If worker w is absent and nodes 1 and 2 of type A and node 3 of type B want it, one
        // lookup yields two rows, (w, A) with nodes 1 and 2 and (w, B) with node 3.
        auto [it, first] = rows.try_emplace({wanted->worker, type->key});
        if (first) {
            it->second.worker = wanted->worker;
            it->second.program = wanted->program.string();
            it->second.node_type = type->key;
            it->second.message = std::move(wanted->not_found);
        }
        it->second.nodes.push_back(node.id);
    }
    std::vector<records::MissingWorkerRow> out;
    for (auto& [_, row] : rows) out.push_back(std::move(row));
    return out;
}

std::string missing_worker_line(const records::MissingWorkerRow& row) {
    return fmt::format(msg::kWorkerMissingLine, join(row.nodes, msg::kNodeIdSeparator), row.node_type, row.worker,
                       row.message);
}

// Refuses in two stages. Error-level issues end the check before models or programs are looked for
// on disk; only a graph without them gets the dependency check, whose problems are gathered into
// one text.
std::expected<void, std::string> check_run_dependencies_with(const Graph& graph, const std::vector<NodeType>& types,
                                                             const std::vector<graph::GraphIssue>& issues,
                                                             const std::optional<std::vector<std::string>>& targets,
                                                             const PluginLoad& load, const ModelCatalog& catalog,
                                                             const fs::path& models_root, const WorkerPlaces& places) {
    std::vector<std::string> items;
    for (const auto& issue : issues)
        if (issue.level == graph::IssueLevel::error) items.push_back(issue.message);
    if (!items.empty()) {
        // Missing plugins are added to a refusal that the issues have already caused, so the
        // reader sees which plugin lies behind an unknown type.
        for (const auto& row : graph_models_status(graph, types, load).missing) items.push_back(missing_plugin_lines(row));
        return std::unexpected(fmt::format(msg::kValidationFailed, join(items, msg::kIssueSeparator)));
    }
    auto lines = missing_model_lines(catalog, models_root, run_model_requirements(graph, types, targets));
    const auto workers = missing_worker_rows(graph, types, targets, places);
    // One absent program switches to the combined heading, with the model lines first. Missing
    // models alone get the models-only heading below.
    if (!workers.empty()) {
        for (const auto& row : workers) lines.push_back(missing_worker_line(row));
        return std::unexpected(fmt::format(msg::kDependenciesMissing, join(lines, "\n")));
    }
    if (!lines.empty()) return std::unexpected(fmt::format(msg::kModelsMissing, join(lines, "\n")));
    return {};
}

records::GraphCheckResult check_graph_requirements(const Graph& graph, const std::vector<NodeType>& types,
                                                   const PluginLoad& load, const ModelCatalog& catalog,
                                                   const fs::path& models_root, const WorkerPlaces& places) {
    auto plugins = graph_models_status(graph, types, load);
    std::map<std::string, std::vector<std::string>> used_by;
    // Passing no targets covers the whole graph. The pairs arrive sorted and unique, so each
    // model's list of node types is sorted and free of repeats as well.
    for (auto& [id, type] : run_model_requirements(graph, types, std::nullopt)) used_by[id].push_back(type);
    std::vector<records::RequiredModelRow> rows;
    for (auto& [id, keys] : used_by) {
        const ModelEntry* entry = models::find_model(catalog.models, id);
        // An id the catalogue does not know is reported as missing, and its row is built with a
        // null entry.
        auto state = entry ? models::model_entry_readiness(models_root, *entry) : records::ModelReadiness::missing;
        std::vector<std::string> needs;
        for (const auto& key : keys)
            if (auto gap = models::node_model_gap(key, id, models_root)) needs.push_back(std::move(*gap));
        // A gap only lowers ready to partial; a state that is already worse stays as it is.
        if (!needs.empty() && state == records::ModelReadiness::ready) state = records::ModelReadiness::partial;
        // The keys are moved out here, so this has to follow the loop that asks each of them for a
        // gap.
        auto row = records::required_model_row(id, entry, state, std::move(keys));
        row.needs = std::move(needs);
        rows.push_back(std::move(row));
    }
    return records::graph_check_result(std::move(plugins.plugins_ok), std::move(plugins.missing), std::move(rows),
                                       missing_worker_rows(graph, types, std::nullopt, places));
}

namespace commands {

std::expected<Json, std::string> flow_check_graph(const kernel::Kernel& kernel, Graph& graph) {
    // Normalising changes the caller's graph in place and comes first, because the checks below
    // expect a normalised graph.
    graph::normalize_graph(graph);
    const auto load = load_plugin_manifests(kernel);
    const auto types = node_types_with_plugins(load.loaded);
    auto catalog = load_model_catalog(load);
    // An unreadable catalogue ends the command with its own error, before any requirement is
    // checked.
    if (!catalog) return std::unexpected(catalog.error());
    return vx::to_json_value(
        check_graph_requirements(graph, types, load, *catalog, models::models_dir(), worker_places(kernel, load)));
}

}  // namespace commands

}  // namespace vx::app::flow
