// The remote-caller policy (vx/mcp/policy.h): the table of tool classes and
// path arguments, the canonical resolution of a path whose end may not exist
// yet, and the checks in the order a refusal is reported.
#include "vx/mcp/policy.h"

#include "vx/catalog/path_params.h"
#include "vx/mcp/mcp_messages.h"
#include "vx/paths.h"
#include "vx/shell/output_dirs.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace fs = std::filesystem;

namespace vx::mcp {

namespace {

// `admin_with_path` makes a tool admin only for calls that carry a "path" key; without it the call
// counts as ordinary.
enum class Class { ordinary, admin, admin_with_path };

// One tool's entry. A tool that takes a path needs its key here, or check_remote_call() sees that
// path only if the caller passes it among the nested ones.
struct Row {
    std::string_view tool;
    Class cls = Class::ordinary;
    std::string_view path_key;  // the path argument: a text, or a list of texts
};

// Tools absent from the table are ordinary and take no path.
constexpr std::array kPolicy = {
    Row{"vexlume_save_graph", Class::admin, ""},
    Row{"vexlume_delete_graph", Class::admin, ""},
    Row{"vexlume_rename_graph", Class::admin, ""},
    Row{"vexlume_export_package", Class::ordinary, "path"},
    Row{"vexlume_import_package", Class::admin, "path"},
    Row{"vexlume_download_model", Class::admin, ""},
    Row{"vexlume_cancel_download", Class::admin, ""},
    Row{"vexlume_install_plugin", Class::admin, ""},
    Row{"vexlume_cancel_install", Class::admin, ""},
    Row{"vexlume_clear_queue", Class::admin, ""},
    Row{"vexlume_set_vram_budget", Class::admin, ""},
    Row{"vexlume_stop_service", Class::admin, ""},
    Row{"vexlume_stop_all_services", Class::admin, ""},
    Row{"vexlume_kill_process", Class::admin, ""},
    Row{"vexlume_import_assets", Class::admin, "sources"},
    Row{"vexlume_delete_asset", Class::admin, "path"},
    Row{"vexlume_workspace_path", Class::admin_with_path, "path"},
    Row{"vexlume_set_llm_settings", Class::admin, ""},
    Row{"vexlume_cleanup_cache", Class::admin, ""},
    Row{"vexlume_reply_feedback", Class::admin, ""},
    Row{"vexlume_probe_video", Class::ordinary, "path"},
    Row{"vexlume_analyze_frame", Class::ordinary, "video"},
    Row{"vexlume_transcribe", Class::ordinary, "audio_path"},
    Row{"vexlume_extract_audio", Class::ordinary, "video_path"},
    Row{"vexlume_preview_proxy", Class::ordinary, "input"},
};

// The pointer leads into the constant table and stays valid. Null means the tool has no row, which
// callers treat as ordinary and without a path.
const Row* policy_row(std::string_view tool) {
    for (const Row& r : kPolicy)
        if (r.tool == tool) return &r;
    return nullptr;
}

// Presence alone counts: {"path": null} has the key. Arguments that are not an object have none.
bool has_key(const vx::Json& arguments, std::string_view key) {
    return arguments.is_object() && arguments.contains(std::string(key));
}

}  // namespace

fs::path export_target(const fs::path& path) { return app::in_output_dir(path); }

bool remote_admin_enabled() {
    // Read anew at each call. An unset variable, "true" or "01" all leave remote admin off.
    const char* v = std::getenv("VEXLUME_MCP_REMOTE_ADMIN");
    return v && std::string_view(v) == "1";
}

catalog::RemoteReach remote_reach(const ReachProvider& provider, std::string_view caller) {
    return provider ? provider(caller) : catalog::layout_reach(paths::data_home_dir(), {});
}

// Refuses unless the path is proven good: a missing, non-text or empty "path" falls through to the
// same refusal as one that leads outside the output folder.
std::optional<std::string> check_remote_admin_path(std::string_view tool, const vx::Json& arguments) {
    if (tool != "vexlume_export_package" || remote_admin_enabled()) return std::nullopt;
    const fs::path out = app::output_dir();
    if (has_key(arguments, "path") && arguments["path"].is_string()) {
        const std::string path = arguments["path"].get<std::string>();
        // The check has to resolve the path the export will write, hence export_target() first:
        // "a.zip" is tested as the file of that name in the output folder, not in the working
        // directory.
        if (!path.empty() && paths::resolves_inside(export_target(path), out)) return std::nullopt;
    }
    return fmt::format(msg::kRemoteExport, out.string());
}

// Values of another type are passed over, not reported: a list ["a.mp4", 3] yields just "a.mp4".
// Empty texts are kept and left for the reach check to judge.
std::vector<std::string> remote_path_arguments(std::string_view tool, const vx::Json& arguments) {
    std::vector<std::string> out;
    const Row* row = policy_row(tool);
    if (!row || !arguments.is_object()) return out;
    // A row without a path key goes straight to the end, so no member with an empty name is ever
    // looked up.
    auto it = row->path_key.empty() ? arguments.end() : arguments.find(std::string(row->path_key));
    if (it == arguments.end()) return out;
    if (it->is_string()) out.push_back(it->get<std::string>());
    if (it->is_array())
        for (const vx::Json& v : *it)
            if (v.is_string()) out.push_back(v.get<std::string>());
    // The reach check must see the same target as the export, so relative paths are joined here
    // too. An empty one stays empty.
    if (tool == "vexlume_export_package")
        for (std::string& path : out)
            if (!path.empty()) path = export_target(path).string();
    return out;
}

// The first refusal found is the one reported, so the order of the checks decides which message
// the caller reads. No value means the call may go on to the dispatcher.
std::optional<std::string> check_remote_call(std::string_view tool, const vx::Json& arguments,
                                             const catalog::RemoteReach& reach, const NestedPaths& nested) {
    const Row* row = policy_row(tool);
    // vexlume_workspace_path without "path" is not admin here; with it, the call is refused below
    // unless remote admin is on.
    const bool admin = row && (row->cls == Class::admin ||
                               (row->cls == Class::admin_with_path && has_key(arguments, "path")));
    // Has to come before the admin refusal, or the setting could not unlock these tools.
    if (remote_admin_enabled()) return std::nullopt;  // admin tools, and every path
    if (admin) return fmt::format(msg::kRemoteAdmin, tool);
    // Ahead of the general reach check, so that a bad export target gets the message naming the
    // output folder.
    if (auto refused = check_remote_admin_path(tool, arguments)) return refused;
    std::vector<std::string> paths = remote_path_arguments(tool, arguments);
    // Nested paths that are read face the same check as the table's own.
    paths.insert(paths.end(), nested.read.begin(), nested.read.end());
    if (auto refused = catalog::remote_path_refusal(paths, reach)) return refused;
    // Written places come last and under their own rule, so a call that passes every read check
    // can still be refused here.
    return catalog::remote_write_refusal(nested.written, reach);
}

}  // namespace vx::mcp
