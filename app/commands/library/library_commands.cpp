// The rows of the studio library: projects and assets, studio documents and
// recent projects, the workspace, components, generators, cache clean-up.
#include "vx/command/rows.h"

#include "vx/cleanup/cleanup.h"
#include "vx/components/components.h"
#include "vx/generators/generators.h"
#include "vx/project/project.h"
#include "vx/requests/studio.h"
#include "vx/studio/studio.h"
#include "vx/workspace/workspace.h"

namespace vx::command {

// Builds the table that ties the library's command names to the functions that do the work. A row
// holds the name, a handler and the argument descriptors; the descriptors stand in the order of
// the handler's parameters after Call, and their strings are the keys a caller sends. The handlers
// keep no state: they pass the kernel and the decoded arguments on and turn the result into a
// Reply, so a rule about the data belongs in the function called, not in its row.
Rows library_commands() {
    using namespace vx::app;
    using kernel::Kernel;
    using Strs = std::vector<std::string>;
    using Str = std::string;
    Rows t;
    // The whole struct is one argument under the key "request", so its fields are sent nested
    // inside that key, not beside it. The type in req<> has to match the handler's parameter type.
    t.push_back(command(
        "create_project", A,
        [](const Call&, Kernel* k, CreateProjectRequest& r) { return to_reply(project::create_project(*k, r)); },
        kernel_arg(), req<CreateProjectRequest>("request")));
    t.push_back(command(
        "get_project", A, [](const Call&, Kernel* k, Str& id) { return to_reply(project::get_project(*k, id)); },
        kernel_arg(), req<Str>("projectId")));
    t.push_back(command(
        "list_projects", A, [](const Call&, Kernel* k) { return to_reply(project::list_projects(*k)); },
        kernel_arg()));
    t.push_back(command(
        "update_project", A,
        [](const Call&, Kernel* k, UpdateProjectRequest& r) { return to_reply(project::update_project(*k, r)); },
        kernel_arg(), req<UpdateProjectRequest>("request")));
    t.push_back(command(
        "delete_project", A,
        [](const Call&, Kernel* k, Str& id) { return to_reply(project::delete_project(*k, id)); }, kernel_arg(),
        req<Str>("projectId")));
    t.push_back(command(
        "project_save_assets", A,
        [](const Call&, Kernel* k, SaveAssetsRequest& r) { return to_reply(project::save_assets(*k, r)); },
        kernel_arg(), req<SaveAssetsRequest>("request")));
    // Three arguments of the same type: the compiler can't catch a swap. Were the descriptors for
    // assetId and label exchanged, the row would still build and the label would be used as the
    // asset id.
    t.push_back(command(
        "project_update_asset", A,
        [](const Call&, Kernel* k, Str& pid, Str& aid, Str& label) {
            return to_reply(project::update_asset(*k, pid, aid, label));
        },
        kernel_arg(), req<Str>("projectId"), req<Str>("assetId"), req<Str>("label")));
    // Removing the file on disk has to be asked for: a call with just projectId and assetId leaves
    // del empty, and value_or(false) passes false on.
    t.push_back(command(
        "project_delete_asset", A,
        [](const Call&, Kernel* k, Str& pid, Str& aid, std::optional<bool>& del) {
            return to_reply(project::delete_asset(*k, pid, aid, del.value_or(false)));
        },
        kernel_arg(), req<Str>("projectId"), req<Str>("assetId"), opt<bool>("deleteFile")));
    // Works on the folder path alone, so neither the handler nor the descriptors name the kernel;
    // the two lists have to change together.
    t.push_back(command(
        "project_scan_folder", A, [](const Call&, Str& folder) { return to_reply(project::scan_folder(folder)); },
        req<Str>("folderPath")));
    // The result is turned straight into JSON instead of going through to_reply, so the outcome of
    // the purge is told by the returned value itself.
    t.push_back(command(
        "purge_dead_assets", A,
        [](const Call&, Kernel* k) { return Reply(vx::to_json_value(cleanup::purge_dead_assets(*k))); },
        kernel_arg()));
    // doc is taken as Json, not as a struct, so no field of the document is named here and a new
    // field needs no change to this row.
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
    // The entry is named by its path, the same kind of key that saving and loading take, not by a
    // project id.
    t.push_back(command(
        "studio_forget_project", A,
        [](const Call&, Kernel* k, Str& path) { return Reply(vx::to_json_value(studio::forget_project(*k, path))); },
        kernel_arg(), req<Str>("path")));
    // The root is wrapped in Json as it is, with no field name put around it.
    t.push_back(command(
        "get_workspace_path", A, [](const Call&, Kernel* k) { return Reply(Json(workspace::workspace_root(*k))); },
        kernel_arg()));
    t.push_back(command(
        "set_workspace_path", A,
        [](const Call&, Kernel* k, Str& path) { return to_reply(workspace::set_workspace_path(*k, path)); },
        kernel_arg(), req<Str>("path")));
    // A missing sub is handed on as an empty optional, not as "", so workspace::list can tell the
    // two apart.
    t.push_back(command(
        "workspace_list", A,
        [](const Call&, Kernel* k, std::optional<Str>& sub) { return to_reply(workspace::list(*k, sub)); },
        kernel_arg(), opt<Str>("sub")));
    t.push_back(command(
        "workspace_scan_files", A, [](const Call&, Kernel* k) { return to_reply(workspace::scan_files(*k)); },
        kernel_arg()));
    // The sources come as an array of strings, so a single file is sent as an array of one.
    t.push_back(command(
        "workspace_import", A,
        [](const Call&, Kernel* k, Strs& sources) { return to_reply(workspace::import_files(*k, sources)); },
        kernel_arg(), req<Strs>("sources")));
    // The path is required here, unlike sub in workspace_list, so a call that leaves it out can't
    // fall back to some default folder.
    t.push_back(command(
        "workspace_delete", A,
        [](const Call&, Kernel* k, Str& path) { return to_reply(workspace::remove(*k, path)); }, kernel_arg(),
        req<Str>("path")));
    t.push_back(command(
        "list_components", A, [](const Call&, Kernel* k) { return to_reply(components::list(*k)); },
        kernel_arg()));
    // componentId stands beside the request, not inside it. When it is left out, save gets an
    // empty optional and decides what that means.
    t.push_back(command(
        "save_component", A,
        [](const Call&, Kernel* k, SaveComponentRequest& r, std::optional<Str>& id) {
            return to_reply(components::save(*k, r, id));
        },
        kernel_arg(), req<SaveComponentRequest>("request"), opt<Str>("componentId")));
    t.push_back(command(
        "delete_component", A,
        [](const Call&, Kernel* k, Str& id) { return to_reply(components::remove(*k, id)); }, kernel_arg(),
        req<Str>("componentId")));
    t.push_back(command(
        "generator_list", A, [](const Call&, Kernel* k) { return to_reply(generators::list(*k)); },
        kernel_arg()));
    // Here doc is text, not Json as in studio_save_project, so a caller sends the generator
    // document as one string.
    t.push_back(command(
        "generator_publish", A,
        [](const Call&, Kernel* k, Str& name, Str& doc) { return to_reply(generators::publish(*k, name, doc)); },
        kernel_arg(), req<Str>("name"), req<Str>("doc")));
    // The first string is now the id, where generator_publish has the name; both are plain
    // strings, so the order must be kept by hand.
    t.push_back(command(
        "generator_update", A,
        [](const Call&, Kernel* k, Str& id, Str& doc) { return to_reply(generators::update(*k, id, doc)); },
        kernel_arg(), req<Str>("id"), req<Str>("doc")));
    t.push_back(command(
        "generator_rename", A,
        [](const Call&, Kernel* k, Str& id, Str& name) { return to_reply(generators::rename(*k, id, name)); },
        kernel_arg(), req<Str>("id"), req<Str>("name")));
    t.push_back(command(
        "generator_delete", A,
        [](const Call&, Kernel* k, Str& id) { return to_reply(generators::remove(*k, id)); }, kernel_arg(),
        req<Str>("id")));
    t.push_back(command(
        "cleanup_cache", A,
        [](const Call&, Kernel* k) { return Reply(vx::to_json_value(cleanup::cleanup_cache(*k))); },
        kernel_arg()));
    return t;
}

}  // namespace vx::command
