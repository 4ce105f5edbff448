// Reading manifest texts, the prefix and merge rules of the later layers and
// the assembly of the manifest in use from the built-in text, the plugins'
// models and the supplementary manifest of the data home.
#include "vx/models/manifest.h"

#include "vx/data_layout.h"
#include "vx/file.h"
#include "vx/read_limits.h"
#include "vx/models/models_messages.h"
#include "vx/paths.h"

#include <fmt/format.h>

#include <optional>

namespace vx::models {

namespace fs = std::filesystem;

namespace {

}  // namespace

fs::path models_dir() { return layout::path_of(layout::Place::models); }

fs::path supplementary_manifest_path() {
    return layout::path_of(layout::Place::packages) / "models.json";
}

// Checks run in text order and the first faulty entry fails the whole text, so no partly read
// catalog comes out. Repeated ids are not looked for here.
std::expected<ModelCatalog, std::string> parse_model_catalog(std::string_view text) {
    auto catalog = vx::from_json_text<ModelCatalog>(text);
    if (!catalog) return std::unexpected(fmt::format(msg::kManifestParseFailed, catalog.error()));
    for (const auto& entry : catalog->models) {
        // Only the check trims: an id such as " m " passes and keeps its spaces, so find_model has
        // to be given it with them.
        if (vx::paths::trim_white_space(entry.id).empty()) return std::unexpected(std::string(msg::kBlankModelId));
        if (entry.files.empty() && entry.sources.empty())
            return std::unexpected(fmt::format(msg::kNoFilesNoSources, entry.id));
    }
    return catalog;
}

PackageModels read_package_models(const fs::path& file) {
    PackageModels out;
    auto text = vx::read_file(file, vx::read_limits::kModelManifest);
    if (!text) {
        // A file that does not exist is an ordinary state: empty catalog, `unusable` false. Any
        // other read error sets the flag.
        out.unusable = text.error() != std::errc::no_such_file_or_directory;
        return out;
    }
    if (auto parsed = parse_model_catalog(*text)) {
        out.catalog = std::move(*parsed);
    } else {
        out.unusable = true;
    }
    return out;
}

// Works on copies, so the plugin's own records keep their bare ids: "m" of plugin "p1" comes out
// as "p1/m".
std::vector<ModelEntry> prefix_plugin_models(std::string_view plugin, std::span<const ModelEntry> entries) {
    std::vector<ModelEntry> out(entries.begin(), entries.end());
    for (auto& e : out) e.id = fmt::format("{}/{}", plugin, e.id);
    return out;
}

// The first holder of an id wins. The search covers the growing list, so a repeat inside `more` is
// dropped as well.
void merge_plugin_models(std::vector<ModelEntry>& list, std::span<const ModelEntry> more) {
    for (const auto& e : more)
        if (find_model(list, e.id) == nullptr) list.push_back(e);
}

std::expected<ModelCatalog, std::string> load_model_manifest(std::span<const records::PluginManifest> plugins,
                                                             const fs::path& supplementary) {
    auto catalog = parse_model_catalog(builtin_manifest_text());
    if (!catalog)
        return std::unexpected(fmt::format(msg::kBuiltinManifestUnusable, catalog.error()));
    // The merge order is the precedence: built-in entries, then plugins in their given order, then
    // the supplementary file.
    for (const auto& plugin : plugins)
        merge_plugin_models(catalog->models, prefix_plugin_models(plugin.name, plugin.models));
    // Only the catalog is taken and `unusable` is not consulted, so a faulty supplementary file
    // adds nothing and the load still succeeds.
    merge_plugin_models(catalog->models, read_package_models(supplementary).catalog.models);
    return catalog;
}

std::expected<ModelCatalog, std::string> load_model_manifest(std::span<const records::PluginManifest> plugins) {
    return load_model_manifest(plugins, supplementary_manifest_path());
}

// Compares ids byte for byte. The pointer leads into the caller's storage, so growing that vector
// may invalidate it.
const ModelEntry* find_model(std::span<const ModelEntry> entries, std::string_view id) {
    for (const auto& e : entries)
        if (e.id == id) return &e;
    return nullptr;
}

}  // namespace vx::models
