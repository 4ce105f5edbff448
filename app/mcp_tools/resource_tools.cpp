// The resource tool arms (vx/mcp/tools/resource_tools.h): the arguments in
// their order, then the command through vx::app::invoke (or the package body
// with the serving kernel), its reply wrapped under the tool's keys.
#include "vx/mcp/tools/resource_tools.h"

#include "vx/command/command_messages.h"
#include "vx/dispatch/dispatch.h"
#include "vx/dispatch/invoke.h"
#include "vx/flow/downloads/downloads.h"
#include "vx/flow/install/install.h"
#include "vx/flow/package/package.h"
#include "vx/mcp/mcp_messages.h"
#include "vx/mcp/policy.h"
#include "vx/mcp/server.h"
#include "vx/mcp/tools/agent_runs.h"
#include "vx/mcp/tools/args.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace vx::mcp::tools {

namespace {

// The command's reply under `key`, or as it is without one.
ToolOutcome forward(std::string_view command, const vx::Json& command_args, std::string_view key = {}) {
    // Only a successful reply is wrapped. A failure returns unchanged even when a key is given, so
    // callers need no error handling of their own.
    auto reply = app::invoke(command, command_args);
    if (!reply || key.empty()) return reply;
    return vx::Json{{std::string(key), std::move(*reply)}};
}

// A cancel: {tool_key: the id as sent, "cancelled": whether a running job was flagged}.
ToolOutcome cancel(std::string_view command, const vx::Json& args, std::string_view tool_key,
                   std::string_view command_key) {
    // The agent and the command may name the id differently, hence two keys: {"model_id": "m1"} is
    // sent on as {"modelId": "m1"} and answered under "model_id" again.
    auto id = arg_string(args, tool_key);
    if (!id) return std::unexpected(std::move(id.error()));
    auto reply = app::invoke(command, {{std::string(command_key), *id}});
    if (!reply) return reply;
    // A reply that is false, or not a boolean at all, reads as "cancelled": false. Having nothing
    // to cancel is therefore an answer and not a failure.
    return vx::Json{{std::string(tool_key), *id}, {"cancelled", reply->is_boolean() && reply->get<bool>()}};
}

// A download or install started in the background: the reply names the tool to poll.
ToolOutcome start_background(std::string_view command, const vx::Json& args, std::string_view tool_key,
                             std::string_view command_key, std::string_view status_tool, std::string_view message) {
    // No new task id is made: "taskId" is the model id or plugin name itself, which is what the
    // agent looks for in the status tool's list. "running" is a fixed text, sent once the command
    // has accepted the start; it is not read from the job, so later progress or failure shows only
    // through polling.
    auto id = arg_string(args, tool_key);
    if (!id) return std::unexpected(std::move(id.error()));
    if (auto started = app::invoke(command, {{std::string(command_key), *id}}); !started) return started;
    return vx::Json{{"taskId", *id}, {"state", "running"}, {"statusTool", status_tool}, {"message", message}};
}

}  // namespace

ToolOutcome list_models_tool(const vx::Json&, ToolContext&) { return forward("flow_list_models", {}); }
ToolOutcome list_plugins_tool(const vx::Json&, ToolContext&) { return forward("flow_list_plugins", {}); }
ToolOutcome list_services_tool(const vx::Json&, ToolContext& context) {
    auto listed = forward("flow_list_services", {});
    // A local caller, and any failure, gets the command's reply untouched; the steps below only
    // edit a remote caller's copy.
    if (!listed || !context.remote) return listed;
    // Another machine's agent sees which workers run, but not for which of the
    // window user's runs or tasks: their ids read as none.
    const McpState& server = server_of(context);
    // An id counts as an agent's when it is a run submitted by an agent or a task in the media
    // table. The table's lock is taken per look-up and released on return, so it is not held while
    // the rest of the list is walked.
    auto agents = [&](const std::string& id) {
        if (agent_submitted_run(*server.runs, id)) return true;
        std::lock_guard lock(server.media_tasks->mu);
        return server.media_tasks->tasks.contains(id);
    };
    // The worker's entry stays and only its id is blanked, so the number of live workers is still
    // right. Entries with no id, a non-text id or an empty one are passed over before the look-up,
    // and a reply without a "live" array is returned as it came.
    if (auto live = listed->find("live"); live != listed->end() && live->is_array())
        for (vx::Json& worker : *live)
            if (auto id = worker.find("execution_id"); id != worker.end() && id->is_string() &&
                                                       !id->get_ref<const std::string&>().empty() &&
                                                       !agents(id->get<std::string>()))
                *id = "";
    return listed;
}

ToolOutcome stop_service_tool(const vx::Json& args, ToolContext&) {
    auto worker = arg_string(args, "worker");
    if (!worker) return std::unexpected(std::move(worker.error()));
    return forward("flow_stop_service", {{"worker", *worker}}, "result");
}

ToolOutcome stop_all_services_tool(const vx::Json&, ToolContext&) {
    return forward("flow_stop_all_services", {}, "stopped");
}

ToolOutcome kill_process_tool(const vx::Json& args, ToolContext&) {
    // The pid is required and must fit an unsigned 32-bit number; otherwise the call ends before
    // the command is invoked.
    auto pid = req_u32(args, "pid");
    if (!pid) return std::unexpected(std::move(pid.error()));
    return forward("flow_kill_process", {{"pid", *pid}}, "result");
}

ToolOutcome list_downloads_tool(const vx::Json&, ToolContext&) {
    auto registry = app::managed_state();
    // The registry itself may be absent, so both look-ups are guarded. If either table is not
    // there the whole call fails, and an agent never takes half a reply for an empty list.
    auto* models = registry ? registry->get<app::ModelDownloads>() : nullptr;
    auto* plugins = registry ? registry->get<app::PluginInstalls>() : nullptr;
    if (!models || !plugins) return std::unexpected(fmt::format(app::msg::kNotAvailable, "vexlume_list_downloads"));
    // Both registries keep the same table shape, so one snapshot reads both.
    app::ModelDownloads installs{plugins->table};
    return vx::Json{{"models", app::downloads::flow_list_model_downloads(*models)},
                    {"plugins", app::downloads::flow_list_model_downloads(installs)}};
}

ToolOutcome cancel_download_tool(const vx::Json& args, ToolContext&) {
    return cancel("flow_cancel_model_download", args, "model_id", "modelId");
}

ToolOutcome cancel_install_tool(const vx::Json& args, ToolContext&) {
    return cancel("flow_cancel_plugin_install", args, "name", "name");
}

ToolOutcome download_model_tool(const vx::Json& args, ToolContext&) {
    // The agent is sent to the model list for polling, since the id it gets back is a model id.
    return start_background("flow_download_model", args, "model_id", "modelId", "vexlume_list_models",
                            msg::kDownloadStarted);
}

ToolOutcome install_plugin_tool(const vx::Json& args, ToolContext&) {
    return start_background("flow_install_plugin", args, "name", "name", "vexlume_list_plugins",
                            msg::kInstallStarted);
}

ToolOutcome get_hardware_tool(const vx::Json&, ToolContext&) { return forward("flow_hardware", {}); }

// Missing or null "gb" returns the budget to automatic.
ToolOutcome set_vram_budget_tool(const vx::Json& args, ToolContext&) {
    // Three outcomes are kept apart: a bad value is an error, a missing one is an empty optional,
    // and a number is a value. The test below asks whether a value is present, not whether it is
    // nonzero, so 12 is sent as 12, 0 as 0, and only a missing "gb" as null.
    auto gb = opt_u32(args, "gb");
    if (!gb) return std::unexpected(std::move(gb.error()));
    return forward("flow_set_vram_budget", {{"gb", *gb ? vx::Json(**gb) : vx::Json(nullptr)}});
}

ToolOutcome export_package_tool(const vx::Json& args, ToolContext& context) {
    auto path = arg_string(args, "path");
    if (!path) return std::unexpected(std::move(path.error()));
    auto name = arg_string(args, "name");
    if (!name) return std::unexpected(std::move(name.error()));
    const auto desc = opt_string(args, "desc");
    // The document and the kernel are settled before the target is looked at, so the path checks
    // run only for an export that could otherwise go ahead.
    auto doc = build_flow_doc(args);
    if (!doc) return std::unexpected(std::move(doc.error()));
    auto k = kernel_of(context, "vexlume_export_package");
    if (!k) return std::unexpected(std::move(k.error()));
    // Another machine's agent writes beside the user's files, never over them.
    if (context.remote && !remote_admin_enabled()) {
        // The checks use the path export_target gives and not the text as sent, and the refusal
        // names that path.
        const fs::path target = export_target(*path);
        std::error_code ec;
        // symlink_status does not follow links, so a link whose own target is gone still counts as
        // an existing file. Only a clear "not found" lets the export continue; a path whose status
        // cannot be read is refused too.
        if (fs::symlink_status(target, ec).type() != fs::file_type::not_found)
            return std::unexpected(fmt::format(mcp::msg::kRemoteExportExists, target.string()));
        // A free name is not enough: the target must also lie within the reach worked out for this
        // caller. An empty result means no refusal.
        if (auto refused = catalog::remote_write_refusal(
                {target.string()}, remote_reach(server_of(context).remote_reach, context.caller)))
            return std::unexpected(std::move(*refused));
    }
    auto exported = app::flow_package::export_flow_package(*k, *path, *name, desc, *doc);
    if (!exported) return std::unexpected(std::move(exported.error()));
    return vx::to_json_value(*exported);
}

ToolOutcome import_package_tool(const vx::Json& args, ToolContext& context) {
    auto path = arg_string(args, "path");
    if (!path) return std::unexpected(std::move(path.error()));
    auto k = kernel_of(context, "vexlume_import_package");
    if (!k) return std::unexpected(std::move(k.error()));
    // Unlike the plain commands above, the package body is called directly, with the serving
    // kernel, and its typed result is converted here.
    auto imported = app::flow_package::import_flow_package(*k, *path);
    if (!imported) return std::unexpected(std::move(imported.error()));
    return vx::to_json_value(*imported);
}

}  // namespace vx::mcp::tools
