// Flow package export and import over the plugin folders, the assembled
// model catalogue and the supplementary manifest. Imports that add models
// hold a process mutex and a lock file beside the manifest while they read,
// extend and rewrite it, so concurrent imports (the studio and vxinvoke, say)
// keep each other's additions; the rewrite goes through a temp file.
#include "vx/flow/package/package.h"

#include "vx/clock.h"
#include "vx/data_dirs.h"
#include "vx/file.h"
#include "vx/read_limits.h"
#include "vx/file_lock.h"
#include "vx/flow/package/package_messages.h"
#include "vx/flow/plugins/dependency_check.h"
#include "vx/flow/plugins/plugins.h"
#include "vx/graph/normalize.h"
#include "vx/graph/saved_graphs.h"
#include "vx/log.h"
#include "vx/models/manifest.h"
#include "vx/models/readiness.h"
#include "vx/paths.h"
#include "vx/record.h"
#include "vx/shell/output_dirs.h"
#include "vx/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <system_error>

namespace vx::app::flow_package {

namespace fs = std::filesystem;
using records::FlowPackage;
using records::ModelCatalog;
using records::ModelEntry;
using records::PackagePlugin;

namespace {

constexpr std::string_view kLogTarget = "vexlume::flow";

std::mutex g_import_mu;  // imports of this process, one at a time

// The JSON reader's failure in the user's words: a key that is missing, a
// value of the wrong kind, else text that is no JSON at all; its own words after.
std::string reader_failure_text(const std::string& raw) {
    constexpr std::string_view missing = "missing field `";
    if (raw.starts_with(missing)) {
        const size_t end = raw.find('`', missing.size());
        if (end != std::string::npos)
            return fmt::format(msg::kMissingKey, raw.substr(missing.size(), end - missing.size()), raw);
    }
    for (std::string_view kind : {"invalid type", "invalid value", "invalid length", "unknown variant", "duplicate field",
                                  "fewer elements", "number out of range"})
        if (raw.starts_with(kind)) return fmt::format(msg::kBadKey, raw);
    return fmt::format(msg::kNotJson, raw);
}

bool path_escapes(std::string_view p) {
    return p.find('\\') != std::string_view::npos || p.find('\0') != std::string_view::npos ||
           models::path_leaves_root(p);
}

// The plugins a document uses, sorted by name, each once: the loaded ones
// with their versions first, so that they win over a missing node type of
// the same plugin.
std::vector<PackagePlugin> package_plugins(const records::Graph& graph, const std::vector<records::NodeType>& types,
                                           const flow::PluginLoad& load) {
    std::map<std::string, std::string> versions;
    for (const auto& p : load.loaded) versions[p.manifest.name] = p.manifest.version;
    const auto status = flow::graph_models_status(graph, types, load);
    std::vector<PackagePlugin> out;
    for (const auto& name : status.plugins_ok) {
        auto it = versions.find(name);
        out.push_back({name, it == versions.end() ? std::string() : it->second});
    }
    for (const auto& row : status.missing) out.push_back({row.plugin, ""});
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    out.erase(std::unique(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name == b.name; }),
              out.end());
    return out;
}

// Copies of the catalogue entries the runnable nodes need, by id, each once;
// ids the catalogue lacks are left out.
std::vector<ModelEntry> package_models(const records::Graph& graph, const std::vector<records::NodeType>& types,
                                       const ModelCatalog& catalog) {
    std::vector<ModelEntry> out;
    for (const auto& [id, type] : flow::run_model_requirements(graph, types, std::nullopt)) {
        if (!out.empty() && out.back().id == id) continue;
        if (const ModelEntry* e = models::find_model(catalog.models, id)) out.push_back(*e);
    }
    return out;
}

// "models.json.broken-20241216T081058.123+0000": the time leaves no two
// broken copies with one name.
fs::path broken_copy_name(const fs::path& file) {
    std::string stamp = records::rfc3339_utc(vx::real_clock().system_now());
    std::erase(stamp, ':');
    std::erase(stamp, '-');
    return file.parent_path() / fmt::format("{}.broken-{}", file.filename().string(), stamp);
}

// Adds the importable unknown entries to the supplementary manifest under
// the locks and answers the ids added. The file is read again under the
// lock, so another import's additions are seen and kept.
std::expected<std::vector<std::string>, std::string> store_package_models(std::span<const ModelEntry> incoming,
                                                                          const flow::PluginLoad& load) {
    const fs::path file = models::supplementary_manifest_path();
    std::error_code ec;
    vx::paths::create_dirs(file.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format(msg::kCreateDirFailed, vx::write_failure_text(file.parent_path(), ec)));

    std::lock_guard in_process(g_import_mu);
    auto across_processes = vx::lock_file(fs::path(file).concat(".lock"));
    if (!across_processes)
        return std::unexpected(fmt::format(msg::kWriteModelsFailed,
                                           vx::write_failure_text(fs::path(file).concat(".lock"), across_processes.error())));

    auto catalog = flow::load_model_catalog(load);
    if (!catalog) return std::unexpected(catalog.error());
    auto current = models::read_package_models(file);
    auto added = merge_package_models(incoming, catalog->models, current.catalog);
    if (!added || added->empty()) return added;
    if (current.unusable) {
        // Kept for whoever wants to see what it held; it would read as empty.
        const fs::path aside = broken_copy_name(file);
        fs::rename(file, aside, ec);
        if (ec) return std::unexpected(fmt::format(msg::kWriteModelsFailed, vx::write_failure_text(aside, ec)));
        VX_WARN(kLogTarget, msg::kMovedBrokenManifest, file.string(), aside.string());
    }
    if (auto w = vx::write_file_atomic(file, vx::to_json_text_pretty(current.catalog)); !w)
        return std::unexpected(fmt::format(msg::kWriteModelsFailed, vx::write_failure_text(file, w.error())));
    return added;
}

}  // namespace

std::expected<FlowPackage, std::string> read_flow_package(std::string_view text) {
    return vx::from_json_text<FlowPackage>(text);
}

std::expected<void, std::string> accept_flow_package(const FlowPackage& package) {
    if (package.format != records::flow_package_format)
        return std::unexpected(fmt::format(msg::kWrongFormat, package.format, records::flow_package_format));
    if (package.version > records::flow_package_version)
        return std::unexpected(fmt::format(msg::kTooNew, package.version, records::flow_package_version));
    return {};
}

std::optional<std::string> escaping_target(const ModelEntry& entry) {
    for (const auto& f : entry.files)
        if (path_escapes(f.target)) return f.target;
    for (const auto& s : entry.sources) {
        const std::string dest = s.dest.value_or("");
        if (path_escapes(dest)) return dest;
        auto under_dest = [&](const std::string& name) { return dest.empty() ? name : dest + "/" + name; };
        for (const auto& u : s.urls)
            if (path_escapes(u.name)) return under_dest(u.name);
        for (const auto& f : s.files)
            if (path_escapes(f)) return under_dest(f);
    }
    return std::nullopt;
}

std::optional<std::string> folder_target(const ModelEntry& entry) {
    // "", ".", "./" and "./." all name the models folder.
    auto is_root = [](const std::string& target) {
        std::string t = fs::path(target).lexically_normal().generic_string();
        while (t.ends_with('/')) t.pop_back();
        return t.empty() || t == ".";
    };
    for (const auto& f : entry.files)
        if (is_root(f.target)) return f.target;
    for (const auto& s : entry.sources) {
        const std::string dest = s.dest.value_or("");
        auto under_dest = [&](const std::string& name) { return dest.empty() ? name : dest + "/" + name; };
        for (const auto& u : s.urls)
            if (is_root(under_dest(u.name))) return under_dest(u.name);
        for (const auto& f : s.files)
            if (is_root(under_dest(f))) return under_dest(f);
    }
    return std::nullopt;
}

bool importable_model_entry(const ModelEntry& entry) {
    ModelCatalog one;
    one.models.push_back(entry);
    if (!models::parse_model_catalog(vx::to_json_text(one)) || escaping_target(entry) || folder_target(entry))
        return false;
    for (const auto& s : entry.sources) {
        if (s.kind != "url") continue;
        for (const auto& u : s.urls)
            if (!u.url.starts_with("http://") && !u.url.starts_with("https://")) return false;
    }
    return true;
}

std::vector<std::string> written_model_files(const ModelEntry& entry) {
    std::vector<std::string> out;
    auto add = [&](std::string_view target) {
        std::string t = fs::path(std::string(target)).lexically_normal().generic_string();
        while (t.ends_with('/')) t.pop_back();
        out.push_back(std::move(t));
    };
    for (const auto& f : entry.files) add(f.target);
    if (auto plan = models::plan_model_download(entry))
        for (const auto& job : *plan) add(job.target);
    return out;
}

std::vector<std::string> claimed_model_files(const ModelEntry& entry) {
    std::vector<std::string> out;
    for (auto& t : written_model_files(entry)) {
        const auto work = models::download_working_files(t);
        out.push_back(std::move(t));
        for (const fs::path* p : {&work.part, &work.validator, &work.record}) out.push_back(p->generic_string());
    }
    return out;
}

namespace {

// The folders a '/'-separated name lies in: "a/b/c" is in "a" and "a/b".
std::vector<std::string> folders_of(std::string_view name) {
    std::vector<std::string> out;
    for (size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', slash + 1))
        out.emplace_back(name.substr(0, slash));
    return out;
}

// Who claims which names under the models root: as files, and as the folders
// those files lie in (which models share).
struct Claims {
    std::map<std::string, std::string> files, folders;
    void add(const ModelEntry& e) {
        for (auto& t : claimed_model_files(e)) {
            for (auto& f : folders_of(t)) folders.emplace(std::move(f), e.id);
            files.emplace(std::move(t), e.id);
        }
    }
    // The first name of `e`'s that another model claims, and that model: one
    // of its files taken as a file or as a folder, or one of its folders
    // taken as a file.
    std::optional<std::pair<std::string, std::string>> clash(const ModelEntry& e) const {
        auto other = [&](const std::map<std::string, std::string>& m, const std::string& name) {
            auto it = m.find(name);
            return it != m.end() && it->second != e.id ? std::optional(std::pair(name, it->second)) : std::nullopt;
        };
        for (const auto& t : claimed_model_files(e)) {
            if (auto c = other(files, t)) return c;
            if (auto c = other(folders, t)) return c;
            for (const auto& f : folders_of(t))
                if (auto c = other(files, f)) return c;
        }
        return std::nullopt;
    }
};

}  // namespace

std::expected<std::vector<std::string>, std::string> merge_package_models(std::span<const ModelEntry> incoming,
                                                                          std::span<const ModelEntry> catalog,
                                                                          ModelCatalog& file) {
    // What the models already known claim; each entry this merge adds
    // claims its own as it goes.
    Claims claims;
    for (std::span<const ModelEntry> known : {catalog, std::span<const ModelEntry>(file.models)})
        for (const auto& e : known) claims.add(e);
    std::vector<std::string> added;
    for (const auto& entry : incoming) {
        if (models::find_model(catalog, entry.id) || models::find_model(file.models, entry.id)) continue;
        if (auto outside = escaping_target(entry))
            return std::unexpected(fmt::format(msg::kTargetOutside, entry.id, *outside));
        if (auto folder = folder_target(entry))
            return std::unexpected(fmt::format(msg::kTargetIsModelsFolder, entry.id, *folder));
        if (!importable_model_entry(entry)) continue;
        if (auto clash = claims.clash(entry))
            return std::unexpected(fmt::format(msg::kForeignFile, entry.id, clash->first, clash->second));
        claims.add(entry);
        file.models.push_back(entry);
        added.push_back(entry.id);
    }
    return added;
}

std::expected<records::PackageExportResult, std::string> export_flow_package(const kernel::Kernel& kernel,
                                                                             const std::string& path,
                                                                             const std::string& name,
                                                                             const std::optional<std::string>& desc,
                                                                             const records::FlowDoc& doc) {
    const std::string_view trimmed = paths::trim_white_space(name);
    if (trimmed.empty()) return std::unexpected(std::string(msg::kEmptyName));

    const auto load = flow::load_plugin_manifests(kernel);
    const auto types = flow::node_types_with_plugins(load.loaded);
    auto catalog = flow::load_model_catalog(load);
    if (!catalog) return std::unexpected(catalog.error());

    FlowPackage package;
    package.name = std::string(trimmed);
    package.desc = desc.value_or("");
    package.created_at = records::rfc3339_utc(vx::real_clock().system_now());
    package.doc = doc;
    package.requirements.plugins = package_plugins(doc.graph, types, load);
    package.requirements.models = package_models(doc.graph, types, *catalog);
    const std::string text = vx::to_json_text_pretty(package);

    // A relative path is taken in the output folder, never the process's working folder.
    const fs::path target = in_output_dir(path);
    if (const fs::path parent = target.parent_path(); !parent.empty()) {
        std::error_code ec;
        vx::paths::create_dirs(parent, ec);
        if (ec) return std::unexpected(fmt::format(msg::kCreateDirFailed, vx::write_failure_text(parent, ec)));
    }
    if (auto w = vx::write_file_atomic(target, text); !w)
        return std::unexpected(fmt::format(msg::kWriteFailed, vx::write_failure_text(target, w.error())));
    return records::package_export_result(target.string(), package, text.size());
}

std::expected<records::PackageImportResult, std::string> import_flow_package(const kernel::Kernel& kernel,
                                                                             const std::string& path) {
    // A relative path is taken in the output folder, where the export puts it.
    const fs::path source = in_output_dir(path);
    auto text = vx::read_file(source, vx::read_limits::kPackage);
    if (!text)
        return std::unexpected(
            fmt::format(msg::kReadFailed, vx::read_failure_text(source, text.error(), vx::read_limits::kPackage)));
    if (!vx::utf8::valid(*text)) return std::unexpected(fmt::format(msg::kReadFailed, msg::kNotUtf8));
    auto package = read_flow_package(*text);
    if (!package) return std::unexpected(fmt::format(msg::kParseFailed, reader_failure_text(package.error())));
    if (auto ok = accept_flow_package(*package); !ok) return std::unexpected(ok.error());
    // Its graph must open again once saved: the saved graphs' bound, with its text.
    if (auto fits = graph::saved_graph_text(source, package->doc); !fits)
        return std::unexpected(fmt::format(msg::kReadFailed, fits.error()));

    records::PackageImportResult reply;
    const auto& incoming = package->requirements.models;
    if (!incoming.empty()) {
        const auto load = flow::load_plugin_manifests(kernel);
        auto catalog = flow::load_model_catalog(load);
        if (!catalog) return std::unexpected(catalog.error());
        // Nothing new: the file is neither created nor touched.
        ModelCatalog scratch = models::read_package_models(models::supplementary_manifest_path()).catalog;
        auto fresh = merge_package_models(incoming, catalog->models, scratch);
        if (!fresh) return std::unexpected(fresh.error());
        if (!fresh->empty()) {
            auto added = store_package_models(incoming, load);
            if (!added) return std::unexpected(added.error());
            reply.models_added = std::move(*added);
        }
    }
    graph::normalize_graph(package->doc.graph);
    reply.name = std::move(package->name);
    reply.desc = std::move(package->desc);
    reply.doc = std::move(package->doc);
    for (auto& p : package->requirements.plugins) reply.plugins.push_back(std::move(p.name));
    reply.models_total = incoming.size();
    return reply;
}

}  // namespace vx::app::flow_package
