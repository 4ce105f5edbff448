// Plugin manifests ("plugin.json"), the plugin registry, flow packages and
// the reports built on them: plugin list rows, "flow://plugin" install
// events, package export and import replies and the graphics-card report,
// with the pure rules that fill them. Loading, installing and exporting
// themselves belong to the runner and the resource manager.
#pragma once

#include "vx/json.h"
#include "vx/record.h"
#include "vx/records/catalogue_records.h"
#include "vx/records/flow_doc_records.h"
#include "vx/records/graph_records.h"
#include "vx/records/model_records.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::records {

// Outside input: `command` is a program and its arguments (run as argv).
struct PluginRuntime {
    std::string kind;
    std::vector<std::string> command;
    bool operator==(const PluginRuntime&) const = default;
};
VX_RECORD(PluginRuntime,
    vx::field("kind", &PluginRuntime::kind).defaulted(),
    vx::field("command", &PluginRuntime::command))
VX_RECORD_EXTERN(PluginRuntime)

// The schema a plugin node has when its declaration gives none.
vx::Json default_plugin_node_params();

// Outside input: `capability` becomes part of a node type key.
struct PluginNode {
    std::string capability;
    std::string title;
    std::string category;
    std::string description;
    NodeDevice device = NodeDevice::cpu;
    bool cacheable = true;
    uint64_t vram_mb = 0;
    std::vector<Port> inputs;
    std::vector<Port> outputs;
    vx::Json params = default_plugin_node_params();
    std::vector<std::string> requires_models;
    bool operator==(const PluginNode&) const = default;
};
VX_RECORD(PluginNode,
    vx::field("capability", &PluginNode::capability),
    vx::field("title", &PluginNode::title),
    vx::field("category", &PluginNode::category).defaulted(),
    vx::field("description", &PluginNode::description).defaulted(),
    vx::field("device", &PluginNode::device).defaulted(),
    vx::field("cacheable", &PluginNode::cacheable).defaulted(),
    vx::field("vram_mb", &PluginNode::vram_mb).defaulted(),
    vx::field("inputs", &PluginNode::inputs).defaulted(),
    vx::field("outputs", &PluginNode::outputs).defaulted(),
    vx::field("params", &PluginNode::params).defaulted(default_plugin_node_params()),
    vx::field("requires", &PluginNode::requires_models).defaulted())
VX_RECORD_EXTERN(PluginNode)

// Outside input: `name` keys the plugin's node types and model ids.
struct PluginManifest {
    std::string name;
    std::string version;
    std::string mode;  // empty: shown as "session"
    PluginRuntime runtime;
    std::vector<PluginNode> nodes;
    std::vector<ModelEntry> models;
    bool operator==(const PluginManifest&) const = default;
};
VX_RECORD(PluginManifest,
    vx::field("name", &PluginManifest::name),
    vx::field("version", &PluginManifest::version).defaulted(),
    vx::field("mode", &PluginManifest::mode).defaulted(),
    vx::field("runtime", &PluginManifest::runtime),
    vx::field("nodes", &PluginManifest::nodes).defaulted(),
    vx::field("models", &PluginManifest::models).defaulted())
VX_RECORD_EXTERN(PluginManifest)

// Outside input: `name` becomes the install folder's name; `url` is fetched
// or, when it is a folder path, copied from.
struct RegistryPlugin {
    std::string name;
    std::string title;
    std::string desc;
    std::string version;
    std::string url;
    std::optional<std::string> sha256;
    bool operator==(const RegistryPlugin&) const = default;
};
VX_RECORD(RegistryPlugin,
    vx::field("name", &RegistryPlugin::name),
    vx::field("title", &RegistryPlugin::title).defaulted(),
    vx::field("desc", &RegistryPlugin::desc).defaulted(),
    vx::field("version", &RegistryPlugin::version).defaulted(),
    vx::field("url", &RegistryPlugin::url),
    vx::field("sha256", &RegistryPlugin::sha256).defaulted())
VX_RECORD_EXTERN(RegistryPlugin)

struct PluginRegistry {
    uint32_t version = 1;
    std::vector<RegistryPlugin> plugins;
    bool operator==(const PluginRegistry&) const = default;
};
VX_RECORD(PluginRegistry,
    vx::field("version", &PluginRegistry::version).defaulted(),
    vx::field("plugins", &PluginRegistry::plugins).defaulted())
VX_RECORD_EXTERN(PluginRegistry)

struct PackagePlugin {
    std::string name;
    std::string version;  // empty: not loaded where the package was made
    bool operator==(const PackagePlugin&) const = default;
};
VX_RECORD(PackagePlugin,
    vx::field("name", &PackagePlugin::name),
    vx::field("version", &PackagePlugin::version).defaulted())
VX_RECORD_EXTERN(PackagePlugin)

struct PackageRequires {
    std::vector<PackagePlugin> plugins;  // sorted by name
    std::vector<ModelEntry> models;
    bool operator==(const PackageRequires&) const = default;
};
VX_RECORD(PackageRequires,
    vx::field("plugins", &PackageRequires::plugins).defaulted(),
    vx::field("models", &PackageRequires::models).defaulted())
VX_RECORD_EXTERN(PackageRequires)

inline constexpr std::string_view flow_package_format = "vexlume.flow";
inline constexpr uint32_t flow_package_version = 1;

// A flow package file (pretty text). Outside input throughout: reading checks
// kinds only; the import checks "format" and "version", and the document and
// models are outside input as in FlowDoc and ModelEntry.
struct FlowPackage {
    std::string format{flow_package_format};
    uint32_t version = flow_package_version;
    std::string name;
    std::string desc;
    std::string created_at;  // RFC 3339, UTC
    FlowDoc doc;
    PackageRequires requirements;
    bool operator==(const FlowPackage&) const = default;
};
VX_RECORD(FlowPackage,
    vx::field("format", &FlowPackage::format),
    vx::field("version", &FlowPackage::version),
    vx::field("name", &FlowPackage::name),
    vx::field("desc", &FlowPackage::desc).defaulted(),
    vx::field("created_at", &FlowPackage::created_at).defaulted(),
    vx::field("doc", &FlowPackage::doc),
    vx::field("requires", &FlowPackage::requirements).defaulted())
VX_RECORD_EXTERN(FlowPackage)

struct PluginStatusRow {
    std::string name;
    std::string path;  // relative to the data home when inside it, "/" separated
    std::string version;
    bool ok = false;
    std::optional<std::string> error;
    std::string mode;
    std::vector<std::string> command;
    std::vector<std::string> node_types;
    bool operator==(const PluginStatusRow&) const = default;
};
VX_RECORD(PluginStatusRow,
    vx::field("name", &PluginStatusRow::name),
    vx::field("path", &PluginStatusRow::path),
    vx::field("version", &PluginStatusRow::version),
    vx::field("ok", &PluginStatusRow::ok),
    vx::field("error", &PluginStatusRow::error),
    vx::field("mode", &PluginStatusRow::mode),
    vx::field("command", &PluginStatusRow::command),
    vx::field("node_types", &PluginStatusRow::node_types))
VX_RECORD_EXTERN(PluginStatusRow)

// Payload of "flow://plugin"; `phase` is free text (see install_phase).
struct PluginInstallProgress {
    std::string plugin;
    std::string phase;
    uint64_t downloaded = 0;  // 0 outside "start" and "progress"
    uint64_t total = 0;
    std::optional<std::string> message;  // left out when none
    bool operator==(const PluginInstallProgress&) const = default;
};
VX_RECORD(PluginInstallProgress,
    vx::field("plugin", &PluginInstallProgress::plugin),
    vx::field("phase", &PluginInstallProgress::phase),
    vx::field("downloaded", &PluginInstallProgress::downloaded),
    vx::field("total", &PluginInstallProgress::total),
    vx::field("message", &PluginInstallProgress::message).omit_if_none())
VX_RECORD_EXTERN(PluginInstallProgress)

namespace install_phase {
inline constexpr std::string_view start = "start";
inline constexpr std::string_view progress = "progress";
inline constexpr std::string_view verifying = "verifying";
inline constexpr std::string_view extracting = "extracting";
inline constexpr std::string_view done = "done";
inline constexpr std::string_view cancelled = "cancelled";
inline constexpr std::string_view error = "error";
}  // namespace install_phase

namespace plugin_text {
inline constexpr std::string_view default_mode = "session";
inline constexpr std::string_view install_done = "安装完成";
}  // namespace plugin_text

struct PackageExportResult {
    std::string path;
    std::string name;
    std::vector<std::string> plugins;
    std::vector<std::string> models;
    uint64_t bytes = 0;
    std::vector<std::string> plugins_missing;
    bool operator==(const PackageExportResult&) const = default;
};
VX_RECORD(PackageExportResult,
    vx::field("path", &PackageExportResult::path),
    vx::field("name", &PackageExportResult::name),
    vx::field("plugins", &PackageExportResult::plugins),
    vx::field("models", &PackageExportResult::models),
    vx::field("bytes", &PackageExportResult::bytes),
    vx::field("plugins_missing", &PackageExportResult::plugins_missing))
VX_RECORD_EXTERN(PackageExportResult)

struct PackageImportResult {
    std::string name;
    std::string desc;
    FlowDoc doc;
    std::vector<std::string> plugins;
    std::vector<std::string> models_added;
    uint64_t models_total = 0;
    bool operator==(const PackageImportResult&) const = default;
};
VX_RECORD(PackageImportResult,
    vx::field("name", &PackageImportResult::name),
    vx::field("desc", &PackageImportResult::desc),
    vx::field("doc", &PackageImportResult::doc),
    vx::field("plugins", &PackageImportResult::plugins),
    vx::field("models_added", &PackageImportResult::models_added),
    vx::field("models_total", &PackageImportResult::models_total))
VX_RECORD_EXTERN(PackageImportResult)

struct GpuInfo {
    std::string name;
    uint64_t total_mib = 0;
    uint64_t used_mib = 0;
    uint32_t auto_budget_gb = 12;
    std::optional<uint32_t> override_gb;
    uint32_t budget_gb = 12;
    double model_gb = 0.0;
    bool operator==(const GpuInfo&) const = default;
};
VX_RECORD(GpuInfo,
    vx::field("name", &GpuInfo::name),
    vx::field("totalMib", &GpuInfo::total_mib),
    vx::field("usedMib", &GpuInfo::used_mib),
    vx::field("autoBudgetGb", &GpuInfo::auto_budget_gb),
    vx::field("overrideGb", &GpuInfo::override_gb),
    vx::field("budgetGb", &GpuInfo::budget_gb),
    vx::field("modelGb", &GpuInfo::model_gb))
VX_RECORD_EXTERN(GpuInfo)

// "mode" of a plugin list row: the manifest's mode, "session" when empty.
std::string plugin_row_mode(std::string_view manifest_mode);
// The plugin rows sorted by name (byte order), rows of one name kept in order.
void sort_plugin_rows(std::vector<PluginStatusRow>& rows);
// The load error of a failed plugin by name; the later row of a name counts,
// a failure without text reads "清单加载失败". None when the plugin loaded
// or is not listed.
std::optional<std::string> plugin_load_error(const std::vector<PluginStatusRow>& rows,
                                             std::string_view name);

// The export reply for a package written to `path` as `bytes` bytes of text.
PackageExportResult package_export_result(std::string path, const FlowPackage& package,
                                          uint64_t bytes);
// UTC time as RFC 3339 ("2024-05-01T08:30:00+00:00"), with 3, 6 or 9 digits
// of fraction only when the fraction is not zero.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

// The first graphics card as the GPU query reports it.
struct GpuQuery {
    std::string name;
    uint64_t total_mib = 0;
    uint64_t used_mib = 0;
};
// Free memory in GB (10^9 bytes) minus 3, rounded down, held in 4..12; 12
// when no card could be queried.
uint32_t auto_budget_gb(const std::optional<GpuQuery>& gpu);
// The report: the card (or empty name and zero sizes), the budgets and the
// LTX-2 transformer size in GB.
GpuInfo gpu_info(const std::optional<GpuQuery>& gpu, std::optional<uint32_t> override_gb,
                 uint64_t transformer_bytes);

}  // namespace vx::records
