// The tool-call dispatcher (vx/mcp/tools/dispatcher.h): the table of the 58
// tools in catalogue order with their arms, the frame
// every call passes, and the arms defined here. Arms that reuse a command body
// call it through vx::app::invoke, so agents and the front end behave alike.
#include "vx/mcp/tools/dispatcher.h"

#include "vx/mcp/audit.h"
#include "vx/mcp/catalog.h"
#include "vx/mcp/feedback/feedback_store.h"
#include "vx/mcp/tools/agent_runs.h"
#include "vx/mcp/tools/args.h"
#include "vx/mcp/tools/export_tools.h"
#include "vx/mcp/tools/guides.h"
#include "vx/mcp/tools/library_tools.h"
#include "vx/mcp/tools/media_tools.h"
#include "vx/mcp/tools/resource_tools.h"
#include "vx/mcp/tools/tools_messages.h"
#include "vx/mcp/tools/workspace_tools.h"
#include "vx/paths.h"
#include "vx/shell/output_dirs.h"
#include "vx/workspace/workspace.h"

#include <fmt/format.h>

#include <array>

namespace vx::mcp::tools {

namespace {

// An arm reads its own arguments and returns the value the envelope carries.
using Arm = ToolOutcome(const vx::Json& args, ToolContext& context);

// The limit is 30 when absent or unusable and is capped at kAuditCapacity.
ToolOutcome recent_calls(const vx::Json& args, ToolContext& context) {
    // Another machine's agent reads the calls of remote callers only, not the local ones' errors and paths.
    return recent_tool_calls(context.log, bounded_count(args, "limit", 30, kAuditCapacity),
                             opt_bool(args, "only_failed", false), context.remote);
}

// The feedback tools hand their arguments to the store unchanged.
template <auto Handler>
ToolOutcome feedback_arm(const vx::Json& args, ToolContext&) {
    // Handler is a template argument, so each store function gets its own instantiation with the
    // exact Arm signature and can stand in the table like any other arm.
    return Handler(args);
}

// The arm is a reference, so a row without one, or a table with fewer rows
// than its size, does not compile.
struct Tool {
    // Compared exactly, case included, with the name the client sends.
    std::string_view name;
    Arm& arm;
};

// The row order is also the order tool_names reports. Adding a tool means raising the array size
// along with the new row.
constexpr std::array<Tool, 58> kTools = {{
    {"vexlume_get_guide", get_guide_tool},
    {"vexlume_list_templates", list_templates_tool},
    {"vexlume_list_node_types", list_node_types_tool},
    {"vexlume_validate_graph", validate_graph_tool},
    {"vexlume_estimate_graph", estimate_graph_tool},
    {"vexlume_run_graph", run_graph_tool},
    {"vexlume_run_template", run_template_tool},
    {"vexlume_upload_file", upload_file_tool},
    {"vexlume_run_status", run_status_tool},
    {"vexlume_cancel_run", cancel_run_tool},
    {"vexlume_list_queue", list_queue_tool},
    {"vexlume_recent_calls", recent_calls},
    {"vexlume_list_models", list_models_tool},
    {"vexlume_export_timeline", export_timeline_tool},
    {"vexlume_export_status", export_status_tool},
    {"vexlume_export_cancel", export_cancel_tool},
    {"vexlume_list_graphs", list_graphs_tool},
    {"vexlume_get_graph", get_graph_tool},
    {"vexlume_save_graph", save_graph_tool},
    {"vexlume_delete_graph", delete_graph_tool},
    {"vexlume_rename_graph", rename_graph_tool},
    {"vexlume_export_package", export_package_tool},
    {"vexlume_import_package", import_package_tool},
    {"vexlume_check_graph", check_graph_tool},
    {"vexlume_list_plugins", list_plugins_tool},
    {"vexlume_download_model", download_model_tool},
    {"vexlume_cancel_download", cancel_download_tool},
    {"vexlume_install_plugin", install_plugin_tool},
    {"vexlume_cancel_install", cancel_install_tool},
    {"vexlume_list_downloads", list_downloads_tool},
    {"vexlume_clear_queue", clear_queue_tool},
    {"vexlume_get_hardware", get_hardware_tool},
    {"vexlume_set_vram_budget", set_vram_budget_tool},
    {"vexlume_list_services", list_services_tool},
    {"vexlume_stop_service", stop_service_tool},
    {"vexlume_stop_all_services", stop_all_services_tool},
    {"vexlume_kill_process", kill_process_tool},
    {"vexlume_expand_spec", expand_spec_tool},
    {"vexlume_write_mask", write_mask_tool},
    {"vexlume_list_workspace", list_workspace_tool},
    {"vexlume_scan_workspace", scan_workspace_tool},
    {"vexlume_import_assets", import_assets_tool},
    {"vexlume_delete_asset", delete_asset_tool},
    {"vexlume_workspace_path", workspace_path_tool},
    {"vexlume_get_settings", get_settings_tool},
    {"vexlume_set_llm_settings", set_llm_settings_tool},
    {"vexlume_cleanup_cache", cleanup_cache_tool},
    {"vexlume_render_prompt", render_prompt_tool},
    {"vexlume_probe_video", probe_video_tool},
    {"vexlume_analyze_frame", analyze_frame_tool},
    {"vexlume_transcribe", transcribe_tool},
    {"vexlume_extract_audio", extract_audio_tool},
    {"vexlume_preview_proxy", preview_proxy_tool},
    {"vexlume_media_status", media_status_tool},
    {"vexlume_submit_feedback", feedback_arm<feedback::submit_feedback>},
    {"vexlume_list_feedback", feedback_arm<feedback::list_feedback>},
    {"vexlume_get_feedback", feedback_arm<feedback::get_feedback>},
    {"vexlume_reply_feedback", feedback_arm<feedback::reply_feedback>},
}};

// The pointer refers to the static table and so never dangles; nullptr means no row has that name.
const Tool* find_tool(std::string_view name) {
    for (const Tool& t : kTools)
        if (t.name == name) return &t;
    return nullptr;
}

}  // namespace

// Runs each call through the same steps: read name and arguments, validate them, find the row, run
// the arm, wrap its value. The first failure ends the call, so an arm never sees arguments that
// validation refused.
ToolOutcome handle_tools_call(const vx::Json& params, ToolContext& context) {
    std::string name;
    vx::Json args = vx::Json::object();
    // Params that are not an object, or a name that is not a string, leave the name empty and let
    // the checks below answer. Omitted arguments become {}, but arguments of another type are
    // passed on as sent for validation to judge.
    if (params.is_object()) {
        if (auto it = params.find("name"); it != params.end() && it->is_string()) name = it->get<std::string>();
        if (auto it = params.find("arguments"); it != params.end()) args = *it;
    }
    // Runs before the table lookup, so it also sees names that have no row. A returned value is
    // the refusal text; an empty optional lets the call go on.
    if (auto refused = validate_tool_arguments(name, args)) return std::unexpected(std::move(*refused));
    const Tool* tool = find_tool(name);
    if (!tool) return std::unexpected(fmt::format(msg::kUnknownTool, name));
    auto value = tool->arm(args, context);
    // An arm's error is handed back unwrapped; only successful values get the content envelope,
    // which is why tool_result can fix isError to false.
    if (!value) return value;
    return tool_result(*value);
}

// The value travels as serialized JSON inside a text item, so a client must parse the "text"
// string to get the object back. Json::array is spelled out so that the single item stays an
// element of an array instead of leaving the nested braces to decide.
vx::Json tool_result(const vx::Json& value) {
    return {{"content", vx::Json::array({{{"type", "text"}, {"text", vx::json::write(value)}}})}, {"isError", false}};
}

// The views point at string literals in the table, so they stay valid after the returned vector is
// gone.
std::vector<std::string_view> tool_names() {
    std::vector<std::string_view> out;
    for (const Tool& t : kTools) out.push_back(t.name);
    return out;
}

void install_tools(McpState& state, const kernel::Kernel& kernel) {
    state.tools_call = handle_tools_call;
    state.kernel = kernel;
    // Reports the file paths buried inside a call's arguments. A timeline export names them in its
    // clip lists, which go in the first member with the second left empty; every other tool is
    // left to graph_paths.
    state.nested_paths = [kernel](std::string_view tool, const vx::Json& arguments) {
        if (tool == "vexlume_export_timeline") return NestedPaths{timeline_clip_paths(arguments), {}};
        return graph_paths(kernel, tool, arguments);
    };
    state.agent_run = [runs = state.runs](std::string_view execution_id) {
        return agent_submitted_run(*runs, execution_id);
    };
    // Works with export_timeline_tool, which records task ids in the server's runs: the hook must
    // share those same runs to recognize an agent's exported file.
    state.agent_output = [runs = state.runs](const std::filesystem::path& file) {
        return agent_export_file(*runs, file);
    };
    // The caller is copied into a string because the view is only borrowed for the call.
    state.remote_reach = [kernel, runs = state.runs](std::string_view caller) {
        return remote_reach_for(kernel, runs, std::string(caller));
    };
}

}  // namespace vx::mcp::tools
