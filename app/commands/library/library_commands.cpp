// The rows of the studio library: projects and assets, studio documents and
// recent projects, the workspace, components, generators, cache clean-up (not
// built yet).
#include "vx/command/rows.h"

#include "vx/requests/studio.h"

namespace vx::command {

Rows library_commands() {
    using namespace vx::app;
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
    t.push_back(
        command("studio_save_project", A, todo, kernel_arg(), req<Str>("path"), req<Json>("doc")));
    t.push_back(command("studio_load_project", A, todo, kernel_arg(), req<Str>("path")));
    t.push_back(command("studio_recent_projects", A, todo, kernel_arg()));
    t.push_back(command("studio_forget_project", A, todo, kernel_arg(), req<Str>("path")));
    t.push_back(command("get_workspace_path", A, todo, kernel_arg()));
    t.push_back(command("set_workspace_path", A, todo, kernel_arg(), req<Str>("path")));
    t.push_back(command("workspace_list", A, todo, kernel_arg(), opt<Str>("sub")));
    t.push_back(command("workspace_scan_files", A, todo, kernel_arg()));
    t.push_back(command("workspace_import", A, todo, kernel_arg(), req<Strs>("sources")));
    t.push_back(command("workspace_delete", A, todo, kernel_arg(), req<Str>("path")));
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
