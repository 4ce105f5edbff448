// The rows of the studio library: projects and assets, studio documents and
// recent projects, the workspace, components, generators, cache clean-up.
// The project files, the recent list and the workspace are built; the rest
// is not yet.
#include "vx/command/rows.h"

#include "vx/requests/studio.h"
#include "vx/studio/studio.h"
#include "vx/workspace/workspace.h"

namespace vx::command {

Rows library_commands() {
    using namespace vx::app;
    using kernel::Kernel;
    using Strs = std::vector<std::string>;
    using Str = std::string;
    Rows t;
    t.push_back(
        command("create_project", A, todo, kernel_arg(), req<CreateProjectRequest>("request")));
    t.push_back(command("get_project", A, todo, kernel_arg(), req<Str>("projectId")));
    t.push_back(command("list_projects", A, todo, kernel_arg()));
    t.push_back(
        command("update_project", A, todo, kernel_arg(), req<UpdateProjectRequest>("request")));
    t.push_back(command("delete_project", A, todo, kernel_arg(), req<Str>("projectId")));
    t.push_back(
        command("project_save_assets", A, todo, kernel_arg(), req<SaveAssetsRequest>("request")));
    t.push_back(command("project_update_asset", A, todo, kernel_arg(), req<Str>("projectId"),
                        req<Str>("assetId"), req<Str>("label")));
    t.push_back(command("project_delete_asset", A, todo, kernel_arg(), req<Str>("projectId"),
                        req<Str>("assetId"), opt<bool>("deleteFile")));
    t.push_back(command("project_scan_folder", A, todo, req<Str>("folderPath")));
    t.push_back(command("purge_dead_assets", A, todo, kernel_arg()));
    t.push_back(command(
        "studio_save_project", A,
        [](const Call&, Kernel* k, Str& path, Json& doc) { return to_reply(studio::save_project(*k, path, doc)); },
        kernel_arg(), req<Str>("path"), req<Json>("doc")));
    t.push_back(command(
        "studio_load_project", A,
        [](const Call&, Kernel* k, Str& path) { return to_reply(studio::load_project(*k, path)); }, kernel_arg(),
        req<Str>("path")));
    t.push_back(command(
        "studio_recent_projects", A,
        [](const Call&, Kernel* k) { return Reply(vx::to_json_value(studio::recent_projects(*k))); },
        kernel_arg()));
    t.push_back(command(
        "studio_forget_project", A,
        [](const Call&, Kernel* k, Str& path) { return Reply(vx::to_json_value(studio::forget_project(*k, path))); },
        kernel_arg(), req<Str>("path")));
    t.push_back(command(
        "get_workspace_path", A, [](const Call&, Kernel* k) { return Reply(Json(workspace::workspace_root(*k))); },
        kernel_arg()));
    t.push_back(command(
        "set_workspace_path", A,
        [](const Call&, Kernel* k, Str& path) { return to_reply(workspace::set_workspace_path(*k, path)); },
        kernel_arg(), req<Str>("path")));
    t.push_back(command(
        "workspace_list", A,
        [](const Call&, Kernel* k, std::optional<Str>& sub) { return to_reply(workspace::list(*k, sub)); },
        kernel_arg(), opt<Str>("sub")));
    t.push_back(command(
        "workspace_scan_files", A, [](const Call&, Kernel* k) { return to_reply(workspace::scan_files(*k)); },
        kernel_arg()));
    t.push_back(command(
        "workspace_import", A,
        [](const Call&, Kernel* k, Strs& sources) { return to_reply(workspace::import_files(*k, sources)); },
        kernel_arg(), req<Strs>("sources")));
    t.push_back(command(
        "workspace_delete", A,
        [](const Call&, Kernel* k, Str& path) { return to_reply(workspace::remove(*k, path)); }, kernel_arg(),
        req<Str>("path")));
    t.push_back(command("list_components", A, todo, kernel_arg()));
    t.push_back(command("save_component", A, todo, kernel_arg(),
                        req<SaveComponentRequest>("request"), opt<Str>("componentId")));
    t.push_back(command("delete_component", A, todo, kernel_arg(), req<Str>("componentId")));
    t.push_back(command("generator_list", A, todo, kernel_arg()));
    t.push_back(
        command("generator_publish", A, todo, kernel_arg(), req<Str>("name"), req<Str>("doc")));
    t.push_back(
        command("generator_update", A, todo, kernel_arg(), req<Str>("id"), req<Str>("doc")));
    t.push_back(
        command("generator_rename", A, todo, kernel_arg(), req<Str>("id"), req<Str>("name")));
    t.push_back(command("generator_delete", A, todo, kernel_arg(), req<Str>("id")));
    t.push_back(command("cleanup_cache", A, todo, kernel_arg()));
    return t;
}

}  // namespace vx::command
