// The model manifest: reading a manifest text with its checks, the built-in
// manifest compiled into the program, the prefix and merge rules of the later
// layers (plugins, then the supplementary "models.json") and the assembly of
// the manifest in use. Readiness and downloads live in readiness.h.
#pragma once

#include "vx/records/model_records.h"
#include "vx/records/plugin_records.h"

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vx::models {

using records::ModelCatalog;
using records::ModelEntry;
using records::ModelFile;
using records::ModelSource;
using records::UrlFile;

// The models root: the folder "models" under the data home.
std::filesystem::path models_dir();
// The supplementary manifest: "output/flow/packages/models.json" under the
// data home.
std::filesystem::path supplementary_manifest_path();

// One manifest text to a catalogue. Refuses malformed records ("模型清单解析
// 失败：…"), a blank id and an entry with neither files nor sources; ids and
// texts stay as written and duplicate ids stay.
std::expected<ModelCatalog, std::string> parse_model_catalog(std::string_view text);

// The built-in manifest text (a constant of the program).
std::string_view builtin_manifest_text();

// The supplementary manifest at `file` as the catalogue reads it. A file
// that is missing gives the empty catalogue (version 1); so does one that
// cannot be read or that parse_model_catalog refuses, which is then marked
// `unusable` (the import moves such a file aside before writing a new one).
struct PackageModels {
    ModelCatalog catalog;
    bool unusable = false;
};
PackageModels read_package_models(const std::filesystem::path& file);

// Copies of `entries` with each id written as "{plugin}/{id}".
std::vector<ModelEntry> prefix_plugin_models(std::string_view plugin,
                                             std::span<const ModelEntry> entries);

// Appends `more` to `list` in order, skipping every entry whose id is already
// in `list` (including ones appended by this call).
void merge_plugin_models(std::vector<ModelEntry>& list, std::span<const ModelEntry> more);

// The manifest in use, built anew: the built-in manifest, then the models of
// each plugin (prefixed with its name), then the supplementary manifest at
// `supplementary` (missing, unreadable or invalid: adds nothing). Fails only
// when the built-in manifest does not parse.
std::expected<ModelCatalog, std::string> load_model_manifest(
    std::span<const records::PluginManifest> plugins, const std::filesystem::path& supplementary);
// The same with the supplementary manifest of the data home.
std::expected<ModelCatalog, std::string> load_model_manifest(
    std::span<const records::PluginManifest> plugins);

// The first entry with exactly this id, or null.
const ModelEntry* find_model(std::span<const ModelEntry> entries, std::string_view id);

}  // namespace vx::models
