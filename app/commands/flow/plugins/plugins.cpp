// Finding, reading and checking plugin manifests, the plugin list rows and
// the node types in use, and the plugin list, node-type list and validation
// commands. Every call reads the folder and the files again.
#include "vx/flow/plugins/plugins.h"

#include "vx/data_layout.h"
#include "vx/flow/plugins/plugins_messages.h"
#include "vx/catalog/builtin_node_types.h"
#include "vx/file.h"
#include "vx/read_limits.h"
#include "vx/graph/normalize.h"
#include "vx/graph/plugin_check.h"
#include "vx/graph/validate.h"
#include "vx/log.h"
#include "vx/models/manifest.h"
#include "vx/paths.h"
#include "vx/record.h"
#include "vx/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <system_error>

namespace vx::app::flow {

namespace fs = std::filesystem;
using records::NodeType;
using records::PluginManifest;
using records::PluginStatusRow;

namespace {

constexpr const char* kLogTarget = "vexlume::flow";
constexpr std::string_view kManifestFile = "plugin.json";

// plugins/<folder>/plugin.json for every folder that does not start with "_"
// or ".", in path order.
std::vector<fs::path> discovered_manifests(const fs::path& data_home) {
    std::vector<fs::path> folders;
    std::error_code ec;
    fs::directory_iterator it(layout::path_in(data_home, layout::Place::plugins), ec);
    // No plugins folder, or one that cannot be opened, means no plugins rather than an error.
    if (ec) return {};
    for (const auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
        // A failed step ends the walk, and the folders gathered up to then are still used.
        if (ec) break;
        const fs::path& p = it->path();
        std::error_code ec2;
        if (!fs::is_directory(p, ec2)) continue;
        const std::string name = p.filename().string();
        // The prefix is tested only on valid UTF-8 names, so a folder whose name is not valid
        // UTF-8 stays a candidate.
        if (vx::utf8::valid(name) && (name.starts_with('_') || name.starts_with('.'))) continue;
        folders.push_back(p);
    }
    // The file system lists folders in no fixed order. Sorting fixes the load order, which decides
    // which plugin's node type comes first when two share a key.
    std::sort(folders.begin(), folders.end());
    std::vector<fs::path> out;
    for (const auto& folder : folders) {
        fs::path candidate = folder / kManifestFile;
        std::error_code ec2;
        // A folder without the file is passed over silently. A configured path gets no such test,
        // so a missing one ends up as a failure row.
        if (fs::is_regular_file(candidate, ec2)) out.push_back(std::move(candidate));
    }
    return out;
}

// Splits the setting piece by piece: "a.json, b.json" is cut at the comma into "a.json" and "
// b.json", whose leading space yields an empty piece that is dropped before "b.json" is taken.
// Since a space separates, a path containing one cannot be given here.
std::vector<fs::path> configured_manifests(const fs::path& data_home, const std::optional<std::string>& value) {
    std::vector<fs::path> out;
    if (!value) return out;
    std::string_view rest = *value;
    while (!rest.empty()) {
        const size_t cut = rest.find_first_of(" ,;\n");
        std::string_view piece = paths::trim_white_space(rest.substr(0, cut));
        if (!piece.empty()) {
            out.push_back(paths::anchored(std::string(piece), data_home));
        }
        // The last piece has no separator after it. Without this stop, cut + 1 would wrap to 0,
        // nothing would be removed and the loop would never end.
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    return out;
}

// The key for spotting one file under two spellings: links and ".." are resolved. A path that
// cannot be resolved keeps its own spelling, so it still reaches the read and gets its failure
// row.
std::string identity_of(const fs::path& candidate) {
    std::error_code ec;
    fs::path canonical = fs::canonical(candidate, ec);
    return ec ? candidate.string() : canonical.string();
}

}  // namespace

// Only decodes the text; whether the manifest is acceptable is decided by
// graph::check_plugin_manifest in the loader.
std::expected<PluginManifest, std::string> parse_plugin_manifest(std::string_view bytes) {
    return vx::from_json_text<PluginManifest>(bytes);
}

vx::Json empty_params_schema() { return records::default_plugin_node_params(); }

// Compares whole components, so "/data" is no prefix of "/data2/x". With base "/data/" and path
// "/data/plugins/a/plugin.json", "/" and "data" match and "plugins/a/plugin.json" is left. The
// comparison is purely textual: links and ".." are not resolved.
std::string relative_slash_path(const fs::path& path, const fs::path& base) {
    auto p = path.begin();
    // An empty base would match every path without a single comparison, so it counts as not
    // containing the path.
    bool under = !base.empty();
    for (auto b = base.begin(); under && b != base.end(); ++b) {
        // A trailing separator of the base adds an empty last component.
        if (b->empty() && std::next(b) == base.end()) break;
        // The end test comes first because a base longer than the path would otherwise read past
        // its last component.
        if (p == path.end() || *p != *b) under = false;
        else ++p;
    }
    std::string out;
    if (under) {
        fs::path rest;
        // p already stands on the first component after the base.
        for (; p != path.end(); ++p) rest /= *p;
        out = rest.generic_string();
    } else {
        out = path.string();
    }
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

PluginStatusRow plugin_error_row(const fs::path& candidate, const fs::path& data_home, std::string error) {
    PluginStatusRow row;
    const fs::path parent = candidate.parent_path();
    const std::string folder = parent.filename().string();
    // "plugins/foo/plugin.json" gives "foo"; a bare "plugin.json" or a folder name that is not
    // valid UTF-8 gives "?".
    row.name = parent.empty() || folder.empty() || !vx::utf8::valid(folder) ? msg::kUnnamedPluginFolder : folder;
    row.path = relative_slash_path(candidate, data_home);
    row.ok = false;
    row.error = std::move(error);
    return row;
}

// Takes each candidate through read, parse and check. A failure at any stage logs a warning, adds
// a row and moves on, so one bad manifest never keeps the others from loading.
PluginLoad load_plugin_manifests_at(const fs::path& data_home, const std::optional<std::string>& extra_manifests) {
    std::vector<fs::path> candidates = discovered_manifests(data_home);
    for (auto& p : configured_manifests(data_home, extra_manifests)) candidates.push_back(std::move(p));

    PluginLoad load;
    load.data_home = data_home;
    std::set<std::string> seen;
    for (const auto& candidate : candidates) {
        // The discovered manifests come first, so a file that is also configured keeps its place
        // among them.
        if (!seen.insert(identity_of(candidate)).second) continue;
        const std::string shown = candidate.string();
        auto bytes = vx::read_file(candidate, vx::read_limits::kJsonDocument);
        if (!bytes) {
            const std::string why = bytes.error().message();
            VX_WARN(kLogTarget, msg::kSkipPlugin, shown, why);
            load.failures.push_back(
                plugin_error_row(candidate, data_home, fmt::format(msg::kManifestReadFailed, why)));
            continue;
        }
        auto manifest = parse_plugin_manifest(*bytes);
        if (!manifest) {
            std::string error = fmt::format(msg::kManifestParseFailed, manifest.error());
            // Logged before the text is moved into the row.
            VX_WARN(kLogTarget, msg::kSkipPlugin, shown, error);
            load.failures.push_back(plugin_error_row(candidate, data_home, std::move(error)));
            continue;
        }
        // The node types this yields are not kept; node_types_with_plugins and plugin_status_rows
        // derive them again from the manifest.
        if (auto checked = graph::check_plugin_manifest(*manifest); !checked) {
            VX_WARN(kLogTarget, msg::kSkipPlugin, shown, checked.error());
            load.failures.push_back(plugin_error_row(candidate, data_home, std::move(checked.error())));
            continue;
        }
        fs::path folder = candidate.parent_path();
        load.loaded.push_back(LoadedPlugin{std::move(*manifest), folder.empty() ? data_home : folder});
    }
    return load;
}

PluginLoad load_plugin_manifests(const kernel::Kernel& kernel) {
    return load_plugin_manifests_at(paths::data_home_dir(), kernel.config_value("flow.plugin_manifests"));
}

// The failure rows are dropped here, though their warnings have been logged.
std::vector<LoadedPlugin> list_plugin_manifests(const kernel::Kernel& kernel) {
    return std::move(load_plugin_manifests(kernel).loaded);
}

std::expected<records::ModelCatalog, std::string> load_model_catalog(const PluginLoad& load) {
    std::vector<records::PluginManifest> manifests;
    for (const auto& p : load.loaded) manifests.push_back(p.manifest);
    return models::load_model_manifest(manifests);
}

std::vector<NodeType> node_types_with_plugins(const std::vector<LoadedPlugin>& plugins) {
    std::vector<NodeType> types = catalog::builtin_node_types();
    for (const auto& plugin : plugins) {
        auto more = graph::check_plugin_manifest(plugin.manifest);
        if (!more) continue;
        // A key that already exists is appended all the same; the earlier entry wins in look-ups.
        for (auto& t : *more) types.push_back(std::move(t));
    }
    return types;
}

std::vector<NodeType> load_node_types(const kernel::Kernel& kernel) {
    return node_types_with_plugins(list_plugin_manifests(kernel));
}

std::vector<PluginStatusRow> plugin_status_rows(const PluginLoad& load) {
    std::vector<PluginStatusRow> rows;
    for (const auto& plugin : load.loaded) {
        const auto& m = plugin.manifest;
        PluginStatusRow row;
        row.name = m.name;
        row.path = relative_slash_path(plugin.folder / kManifestFile, load.data_home);
        row.version = m.version;
        row.ok = true;
        row.mode = records::plugin_row_mode(m.mode);
        row.command = m.runtime.command;
        if (auto types = graph::check_plugin_manifest(m))
            for (const auto& t : *types) row.node_types.push_back(t.key);
        rows.push_back(std::move(row));
    }
    rows.insert(rows.end(), load.failures.begin(), load.failures.end());
    // Failures are appended before the stable sort, so a loaded plugin precedes a failed one of
    // the same name.
    records::sort_plugin_rows(rows);
    return rows;
}

namespace commands {

std::expected<Json, std::string> flow_list_plugins(const kernel::Kernel& kernel) {
    return vx::to_json_value(plugin_status_rows(load_plugin_manifests(kernel)));
}

std::expected<Json, std::string> flow_list_node_types(const kernel::Kernel& kernel) {
    return vx::to_json_value(load_node_types(kernel));
}

std::expected<Json, std::string> flow_validate(const kernel::Kernel& kernel, records::Graph& graph) {
    // Changes the caller's graph in place, so validation judges the normalized form.
    graph::normalize_graph(graph);
    const auto types = load_node_types(kernel);
    return vx::to_json_value(graph::validate_graph(graph, graph::NodeTypeList(types)));
}

}  // namespace commands

}  // namespace vx::app::flow
