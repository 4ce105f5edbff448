// The model catalogue ("models.json": ModelCatalog, ModelEntry, ModelFile,
// ModelSource, UrlFile) and the rows that report on it: readiness per model,
// the dependency check of a graph and the "flow://model" download events,
// with the pure rules that fill them. Judging file presence on disk and
// planning downloads belong to the flow model and the resource manager.
#pragma once

#include "vx/json.h"
#include "vx/record.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::records {

// Outside input: `name` becomes a file name and `url` is fetched.
struct UrlFile {
    std::string name;
    std::string url;
    bool operator==(const UrlFile&) const = default;
};
VX_RECORD(UrlFile,
    vx::field("name", &UrlFile::name),
    vx::field("url", &UrlFile::url))
VX_RECORD_EXTERN(UrlFile)

// Outside input: `target` is a path under the models folder; whoever opens
// or writes it keeps it inside that folder.
struct ModelFile {
    std::string target;
    uint64_t bytes = 0;  // 0: size not checked
    std::optional<std::string> sha256;
    bool operator==(const ModelFile&) const = default;
};
VX_RECORD(ModelFile,
    vx::field("target", &ModelFile::target),
    vx::field("bytes", &ModelFile::bytes).defaulted(),
    vx::field("sha256", &ModelFile::sha256).defaulted())
VX_RECORD_EXTERN(ModelFile)

// `kind` is any text when read; the download planner refuses unknown kinds.
// Outside input: `repo`, `revision` and `host` build addresses; `dest` and
// `files` become paths under the models folder.
struct ModelSource {
    std::string kind;
    std::optional<std::string> repo;
    std::optional<std::string> revision;
    std::optional<std::string> host;
    std::optional<std::string> dest;
    std::vector<std::string> files;
    std::vector<UrlFile> urls;
    bool operator==(const ModelSource&) const = default;
};
VX_RECORD(ModelSource,
    vx::field("kind", &ModelSource::kind),
    vx::field("repo", &ModelSource::repo).defaulted(),
    vx::field("revision", &ModelSource::revision).defaulted(),
    vx::field("host", &ModelSource::host).defaulted(),
    vx::field("dest", &ModelSource::dest).defaulted(),
    vx::field("files", &ModelSource::files).defaulted(),
    vx::field("urls", &ModelSource::urls).defaulted())
VX_RECORD_EXTERN(ModelSource)

// Outside input: `id` (models of a plugin carry "{plugin}/" in front).
struct ModelEntry {
    std::string id;
    std::string title;
    std::string desc;
    uint64_t size_mb = 0;
    uint64_t vram_mb = 0;  // 0: not stated or none
    std::vector<ModelFile> files;
    std::vector<ModelSource> sources;
    std::optional<std::string> manual;
    bool operator==(const ModelEntry&) const = default;
};
VX_RECORD(ModelEntry,
    vx::field("id", &ModelEntry::id),
    vx::field("title", &ModelEntry::title),
    vx::field("desc", &ModelEntry::desc).defaulted(),
    vx::field("size_mb", &ModelEntry::size_mb).defaulted(),
    vx::field("vram_mb", &ModelEntry::vram_mb).defaulted(),
    vx::field("files", &ModelEntry::files).defaulted(),
    vx::field("sources", &ModelEntry::sources).defaulted(),
    vx::field("manual", &ModelEntry::manual).defaulted())
VX_RECORD_EXTERN(ModelEntry)

// "models.json"; written back pretty, its notes key "_读我" dropped.
struct ModelCatalog {
    uint32_t version = 1;
    std::vector<ModelEntry> models;
    bool operator==(const ModelCatalog&) const = default;
};
VX_RECORD(ModelCatalog,
    vx::field("version", &ModelCatalog::version).defaulted(),
    vx::field("models", &ModelCatalog::models).defaulted())
VX_RECORD_EXTERN(ModelCatalog)

enum class ModelReadiness { ready, missing, partial };
VX_ENUM(ModelReadiness,
    {ModelReadiness::ready, "ready"}, {ModelReadiness::missing, "missing"},
    {ModelReadiness::partial, "partial"})

struct ModelFilePresence {
    std::string target;
    uint64_t bytes = 0;
    bool present = false;
    bool operator==(const ModelFilePresence&) const = default;
};
VX_RECORD(ModelFilePresence,
    vx::field("target", &ModelFilePresence::target),
    vx::field("bytes", &ModelFilePresence::bytes),
    vx::field("present", &ModelFilePresence::present))
VX_RECORD_EXTERN(ModelFilePresence)

struct ModelStatusRow {
    std::string id;
    std::string title;
    std::string desc;
    uint64_t size_mb = 0;
    uint64_t vram_mb = 0;
    ModelReadiness state = ModelReadiness::ready;
    bool downloadable = false;
    std::optional<std::string> manual;
    std::vector<std::string> missing;
    std::vector<ModelFilePresence> files;
    std::vector<std::string> used_by;
    bool operator==(const ModelStatusRow&) const = default;
};
VX_RECORD(ModelStatusRow,
    vx::field("id", &ModelStatusRow::id),
    vx::field("title", &ModelStatusRow::title),
    vx::field("desc", &ModelStatusRow::desc),
    vx::field("size_mb", &ModelStatusRow::size_mb),
    vx::field("vram_mb", &ModelStatusRow::vram_mb),
    vx::field("state", &ModelStatusRow::state),
    vx::field("downloadable", &ModelStatusRow::downloadable),
    vx::field("manual", &ModelStatusRow::manual),
    vx::field("missing", &ModelStatusRow::missing),
    vx::field("files", &ModelStatusRow::files),
    vx::field("used_by", &ModelStatusRow::used_by))
VX_RECORD_EXTERN(ModelStatusRow)

struct ModelListResult {
    std::string models_root;  // relative to the data home when inside it, "/" separated
    uint64_t ready = 0;
    uint64_t total = 0;
    std::vector<ModelStatusRow> models;
    bool operator==(const ModelListResult&) const = default;
};
VX_RECORD(ModelListResult,
    vx::field("models_root", &ModelListResult::models_root),
    vx::field("ready", &ModelListResult::ready),
    vx::field("total", &ModelListResult::total),
    vx::field("models", &ModelListResult::models))
VX_RECORD_EXTERN(ModelListResult)

struct RequiredModelRow {
    std::string id;
    std::string title;
    ModelReadiness state = ModelReadiness::missing;
    bool downloadable = false;
    std::optional<std::string> manual;
    std::vector<std::string> used_by;
    // What node types of `used_by` need of the model beyond the entry's
    // files and do not find (their own refusal texts); the state is then
    // never "ready".
    std::vector<std::string> needs;
    bool operator==(const RequiredModelRow&) const = default;
};
VX_RECORD(RequiredModelRow,
    vx::field("id", &RequiredModelRow::id),
    vx::field("title", &RequiredModelRow::title),
    vx::field("state", &RequiredModelRow::state),
    vx::field("downloadable", &RequiredModelRow::downloadable),
    vx::field("manual", &RequiredModelRow::manual),
    vx::field("used_by", &RequiredModelRow::used_by),
    vx::field("needs", &RequiredModelRow::needs).defaulted())
VX_RECORD_EXTERN(RequiredModelRow)

struct MissingPluginRow {
    std::string node_type;
    std::string plugin;
    std::vector<std::string> nodes;
    std::string status;  // "missing" or "broken"
    std::optional<std::string> error;
    bool installable = false;
    bool operator==(const MissingPluginRow&) const = default;
};
VX_RECORD(MissingPluginRow,
    vx::field("node_type", &MissingPluginRow::node_type),
    vx::field("plugin", &MissingPluginRow::plugin),
    vx::field("nodes", &MissingPluginRow::nodes),
    vx::field("status", &MissingPluginRow::status),
    vx::field("error", &MissingPluginRow::error),
    vx::field("installable", &MissingPluginRow::installable))
VX_RECORD_EXTERN(MissingPluginRow)

// One built-in worker program that enabled nodes of one type would start but
// that is not installed where the worker table looks for it.
struct MissingWorkerRow {
    std::string worker;
    std::string program;  // where the worker table looks for it
    std::string node_type;
    std::vector<std::string> nodes;
    std::string message;  // the worker's not-found text
    bool operator==(const MissingWorkerRow&) const = default;
};
VX_RECORD(MissingWorkerRow,
    vx::field("worker", &MissingWorkerRow::worker),
    vx::field("program", &MissingWorkerRow::program),
    vx::field("node_type", &MissingWorkerRow::node_type),
    vx::field("nodes", &MissingWorkerRow::nodes),
    vx::field("message", &MissingWorkerRow::message))
VX_RECORD_EXTERN(MissingWorkerRow)

struct GraphCheckResult {
    std::vector<std::string> plugins_ok;
    std::vector<MissingPluginRow> plugins_missing;
    std::vector<MissingWorkerRow> workers_missing;
    std::vector<RequiredModelRow> models;
    uint64_t models_ready = 0;
    uint64_t models_total = 0;
    bool ok = false;
    bool operator==(const GraphCheckResult&) const = default;
};
VX_RECORD(GraphCheckResult,
    vx::field("plugins_ok", &GraphCheckResult::plugins_ok),
    vx::field("plugins_missing", &GraphCheckResult::plugins_missing),
    vx::field("workers_missing", &GraphCheckResult::workers_missing).defaulted(),
    vx::field("models", &GraphCheckResult::models),
    vx::field("models_ready", &GraphCheckResult::models_ready),
    vx::field("models_total", &GraphCheckResult::models_total),
    vx::field("ok", &GraphCheckResult::ok))
VX_RECORD_EXTERN(GraphCheckResult)

// Payload of "flow://model"; `phase` is free text (see download_phase).
struct ModelDownloadProgress {
    std::string model_id;
    std::string target;
    uint64_t file_index = 0;  // from 1; 0 in the closing event
    uint64_t file_count = 0;
    uint64_t downloaded = 0;
    uint64_t total = 0;
    std::string phase;
    std::optional<std::string> message;  // left out when none
    bool operator==(const ModelDownloadProgress&) const = default;
};
VX_RECORD(ModelDownloadProgress,
    vx::field("model_id", &ModelDownloadProgress::model_id),
    vx::field("target", &ModelDownloadProgress::target),
    vx::field("file_index", &ModelDownloadProgress::file_index),
    vx::field("file_count", &ModelDownloadProgress::file_count),
    vx::field("downloaded", &ModelDownloadProgress::downloaded),
    vx::field("total", &ModelDownloadProgress::total),
    vx::field("phase", &ModelDownloadProgress::phase),
    vx::field("message", &ModelDownloadProgress::message).omit_if_none())
VX_RECORD_EXTERN(ModelDownloadProgress)

namespace download_phase {
inline constexpr std::string_view start = "start";
inline constexpr std::string_view progress = "progress";
inline constexpr std::string_view verifying = "verifying";
inline constexpr std::string_view file_done = "file_done";
inline constexpr std::string_view done = "done";
inline constexpr std::string_view cancelled = "cancelled";
inline constexpr std::string_view error = "error";
}  // namespace download_phase

namespace model_text {
inline constexpr std::string_view unknown_model_manual = "模型清单里没有这个 id（提供它的插件可能没装好）";
inline constexpr std::string_view manifest_load_failed = "清单加载失败";
inline constexpr const char* files_downloaded = "{} 个文件下载完成";
inline constexpr std::string_view all_files_present = "所有文件已在位";
inline constexpr std::string_view download_cancelled = "下载已取消";
inline constexpr std::string_view plugin_broken = "broken";
inline constexpr std::string_view plugin_missing = "missing";
}  // namespace model_text

// "ready" with no files or all in place, "missing" with none, else "partial".
ModelReadiness model_readiness(size_t present, size_t files);

// The listing row of a catalogue entry; `present` holds the presence of each
// of its files in catalogue order (a shorter list counts the rest absent).
ModelStatusRow model_status_row(const ModelEntry& entry, const std::vector<bool>& present,
                                std::vector<std::string> used_by);
// The listing: rows sorted by id (byte order), "ready" and "total" counted.
ModelListResult model_list_result(std::string models_root, std::vector<ModelStatusRow> rows);

// A model a graph needs. `entry` is the catalogue's entry (null when it has
// none, which gives the fixed manual text); `state` its readiness; `used_by`
// is sorted and made unique.
RequiredModelRow required_model_row(std::string id, const ModelEntry* entry, ModelReadiness state,
                                    std::vector<std::string> used_by);
// The plugin part of a node type key: before the first ":", or the whole key.
std::string plugin_of_node_type(std::string_view node_type);
// The check result: "plugins_ok" sorted and unique, the rows sorted by node
// type, by worker and node type, and by id, the counts and "ok" filled (no
// missing plugin or worker, every model ready).
GraphCheckResult graph_check_result(std::vector<std::string> plugins_ok,
                                    std::vector<MissingPluginRow> missing,
                                    std::vector<RequiredModelRow> models,
                                    std::vector<MissingWorkerRow> workers = {});

// The closing "done" event of a download that fetched `fetched` files.
ModelDownloadProgress download_done_event(std::string model_id, size_t fetched);
// A closing "cancelled" or "error" event with its text.
ModelDownloadProgress download_closing_event(std::string model_id, std::string_view phase,
                                             std::string message);

}  // namespace vx::records
