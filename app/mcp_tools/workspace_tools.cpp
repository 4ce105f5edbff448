// The workspace and settings tool arms (vx/mcp/tools/workspace_tools.h). The
// workspace arms go through the window's commands with vx::app::invoke (a
// remote caller's listings then lose the window user's run folders); the
// settings arms load and save the kernel's settings record, so a change made
// here is what the window reads next, and the other way round.
#include "vx/mcp/tools/workspace_tools.h"

#include "vx/catalog/path_params.h"
#include "vx/dispatch/invoke.h"
#include "vx/mcp/policy.h"
#include "vx/mcp/server.h"
#include "vx/mcp/tools/agent_runs.h"
#include "vx/mcp/tools/args.h"
#include "vx/paths.h"
#include "vx/workspace/workspace.h"
#include "vx/workspace/workspace_messages.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace vx::mcp::tools {

namespace {

// The last four Unicode characters of a UTF-8 text, or nothing under four.
std::optional<std::string> last_four_characters(const std::string& text) {
    std::size_t start = text.size();
    int count = 0;
    while (start > 0 && count < 4) {
        --start;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++count;
    }
    if (count < 4) return std::nullopt;
    return text.substr(start);
}

// How many entries of `folder` are out of a remote caller's reach.
std::uint64_t withheld_in(const std::function<bool(const fs::path&)>& withheld, const fs::path& folder) {
    std::uint64_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (withheld(it->path())) ++n;
    return n;
}

// The entries of a listing that a remote caller may see: those in its reach,
// and a folder's count of entries without those out of it.
vx::Json without_withheld(const catalog::RemoteReach& reach, vx::Json entries) {
    if (!entries.is_array()) return entries;
    const auto withheld = catalog::remote_withheld(reach);
    vx::Json out = vx::Json::array();
    for (vx::Json& e : entries) {
        const auto path = e.is_object() ? e.find("path") : e.end();
        if (path == e.end() || !path->is_string()) {
            out.push_back(std::move(e));
            continue;
        }
        if (withheld(path->get<std::string>())) continue;
        if (auto count = e.find("count"); e.value("kind", "") == "dir" && count != e.end() && count->is_number_unsigned())
            *count = count->get<std::uint64_t>() -
                     std::min(count->get<std::uint64_t>(), withheld_in(withheld, path->get<std::string>()));
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace

vx::Json settings_view(const kernel::AppSettings& settings) {
    const auto hint = last_four_characters(settings.llm_api_key);
    return vx::Json{{"llm_api_key_set", !settings.llm_api_key.empty()},
                    {"llm_api_key_hint", hint ? vx::Json(*hint) : vx::Json(nullptr)},
                    {"llm_model", settings.llm_model},
                    {"llm_base_url", settings.llm_base_url}};
}

ToolOutcome list_workspace_tool(const vx::Json& args, ToolContext& context) {
    vx::Json command_args = vx::Json::object();
    const auto sub = opt_string(args, "sub");
    if (sub) command_args["sub"] = *sub;
    auto listed = app::invoke("workspace_list", command_args);
    if (!listed || !context.remote) return listed;
    // Another machine's agent sees what is out of its reach as absent; the
    // workspace itself it lists (a data home there shows its output folder).
    auto k = kernel_of(context, "vexlume_list_workspace");
    if (!k) return std::unexpected(std::move(k.error()));
    std::string rel(paths::trim_white_space(sub.value_or("")));
    std::ranges::replace(rel, '\\', '/');
    const catalog::RemoteReach reach = remote_reach(server_of(context).remote_reach, context.caller);
    if (!fs::path(rel).lexically_normal().empty() && fs::path(rel).lexically_normal() != "." &&
        catalog::remote_withheld(reach)(fs::path(app::workspace::workspace_root(*k)) / rel))
        return std::unexpected(fmt::format(app::workspace::msg::kListFailed,
                                           std::make_error_code(std::errc::no_such_file_or_directory).message()));
    return without_withheld(reach, std::move(*listed));
}

ToolOutcome scan_workspace_tool(const vx::Json&, ToolContext& context) {
    auto scanned = app::invoke("workspace_scan_files", {});
    if (!scanned || !context.remote) return scanned;
    return without_withheld(remote_reach(server_of(context).remote_reach, context.caller), std::move(*scanned));
}

ToolOutcome import_assets_tool(const vx::Json& args, ToolContext&) {
    auto sources = parsed_arg<std::vector<std::string>>(args, "sources");
    if (!sources) return std::unexpected(std::move(sources.error()));
    auto imported = app::invoke("workspace_import", {{"sources", *sources}});
    if (!imported) return imported;
    return vx::Json{{"imported", std::move(*imported)}};
}

ToolOutcome delete_asset_tool(const vx::Json& args, ToolContext&) {
    auto path = arg_string(args, "path");
    if (!path) return std::unexpected(std::move(path.error()));
    if (auto done = app::invoke("workspace_delete", {{"path", *path}}); !done) return done;
    return vx::Json{{"path", *path}, {"deleted", true}};
}

// With a path that is not blank: moves the folder there and echoes the
// trimmed text; otherwise the folder in force.
ToolOutcome workspace_path_tool(const vx::Json& args, ToolContext&) {
    const std::string path(paths::trim_white_space(opt_string(args, "path").value_or("")));
    if (path.empty()) {
        auto current = app::invoke("get_workspace_path", {});
        if (!current) return current;
        return vx::Json{{"path", std::move(*current)}};
    }
    if (auto done = app::invoke("set_workspace_path", {{"path", path}}); !done) return done;
    return vx::Json{{"path", path}};
}

ToolOutcome get_settings_tool(const vx::Json&, ToolContext& context) {
    auto k = kernel_of(context, "vexlume_get_settings");
    if (!k) return std::unexpected(std::move(k.error()));
    auto settings = kernel::load_app_settings(*k);
    if (!settings) return std::unexpected(std::move(settings.error()));
    return settings_view(*settings);
}

// Only the settings given as text change; the whole record is saved.
ToolOutcome set_llm_settings_tool(const vx::Json& args, ToolContext& context) {
    auto k = kernel_of(context, "vexlume_set_llm_settings");
    if (!k) return std::unexpected(std::move(k.error()));
    auto settings = kernel::load_app_settings(*k);
    if (!settings) return std::unexpected(std::move(settings.error()));
    struct Field {
        std::string_view arg;
        std::string_view key;
        std::string kernel::AppSettings::*member;
    };
    static constexpr Field kFields[] = {
        {"api_key", "llm_api_key", &kernel::AppSettings::llm_api_key},
        {"model", "llm_model", &kernel::AppSettings::llm_model},
        {"base_url", "llm_base_url", &kernel::AppSettings::llm_base_url},
    };
    vx::Json changed = vx::Json::array();
    for (const Field& f : kFields)
        if (auto value = opt_string(args, f.arg)) {
            (*settings).*f.member = std::move(*value);
            changed.push_back(f.key);
        }
    if (changed.empty()) return std::unexpected(std::string(msg::kNoLlmSetting));
    if (auto saved = kernel::save_app_settings(*k, *settings); !saved) return std::unexpected(std::move(saved.error()));
    return vx::Json{{"ok", true}, {"changed", std::move(changed)}};
}

ToolOutcome cleanup_cache_tool(const vx::Json&, ToolContext&) { return app::invoke("cleanup_cache", {}); }

}  // namespace vx::mcp::tools
