// The one table of the program's 142 commands, joined from the rows that each
// feature returns from its <feature>_commands.cpp: every row goes to its place
// in the declared order below. A row without a place, a place without a row or
// a name given twice stops the program at the first use of the table.
#include "vx/dispatch/command_table.h"

#include "vx/command/rows.h"
#include "vx/log.h"

#include <cstdlib>
#include <map>

namespace vx::app::dispatch_detail {

namespace {

using namespace vx::command;

// Function pointers rather than ready rows, so nothing is built until build() calls them. Their
// order here does not shape the table, since kOrder alone sets the positions; it only decides
// which row of a repeated name is met second. A feature left out of this list shows up as "no row
// for" the first of its names in kOrder.
constexpr Rows (*kFeatures[])() = {
    flow_run_commands,       flow_estimate_commands,
    flow_plugins_commands,   flow_queue_commands,
    flow_graphs_commands,    flow_templates_commands,
    flow_models_commands,    flow_install_commands,
    flow_package_commands,   flow_workers_commands,
    flow_resources_commands, settings_commands,
    updater_commands,        mcp_commands,
    generate_commands,       ltx2_commands,
    prompt_commands,         speech_commands,
    transcribe_commands,     cosyvoice3_commands,
    indextts_commands,       lipsync_commands,
    musetalk_commands,       liveportrait_commands,
    video_commands,          ffmpeg_commands,
    timeline_commands,       text_file_commands,
    reveal_commands,         library_commands,
    train_commands,
};

// The declared order of the table.
constexpr std::string_view kOrder[] = {
    // flow, run, resource and template commands
    "flow_run",
    "flow_validate",
    "flow_estimate",
    "flow_check_graph",
    "flow_get_run",
    "flow_cancel",
    "flow_list_queue",
    "flow_clear_queue",
    "flow_list_node_types",
    "flow_list_plugins",
    "flow_list_templates",
    "flow_expand_spec",
    "flow_list_graphs",
    "flow_load_graph",
    "flow_save_graph",
    "flow_rename_graph",
    "flow_delete_graph",
    "flow_write_mask",
    "flow_list_models",
    "flow_download_model",
    "flow_cancel_model_download",
    "flow_list_model_downloads",
    "flow_install_plugin",
    "flow_cancel_plugin_install",
    "flow_export_package",
    "flow_import_package",
    "flow_list_services",
    "flow_stop_service",
    "flow_stop_all_services",
    "flow_kill_process",
    "flow_hardware",
    "flow_set_vram_budget",
    // kernel, settings, update and MCP-information commands
    "get_setting",
    "set_setting",
    "get_settings",
    "update_settings",
    "get_config",
    "get_plugins",
    "data_home_info",
    "set_data_home",
    "update_check",
    "update_install",
    "mcp_info",
    // generation, voice and face commands
    "generate_image",
    "generate_portrait",
    "image_to_image",
    "get_image_status",
    "generate_ltx2",
    "get_ltx2_status",
    "optimize_ltx2_prompt",
    "render_optimized_prompt",
    "list_voices",
    "synthesize_tts",
    "synthesize_tts_stream",
    "t2i",
    "t2v",
    "transcribe_audio",
    "extract_audio",
    "extract_clip_audio",
    "generate_cosyvoice3",
    "get_cosyvoice3_status",
    "generate_cosyvoice3_batch",
    "generate_indextts",
    "get_indextts_status",
    "generate_lipsync",
    "get_lipsync_status",
    "generate_musetalk",
    "get_musetalk_status",
    "generate_liveportrait",
    "get_liveportrait_status",
    // media, editor and file commands
    "probe_media",
    "probe_video_duration",
    "analyze_frame",
    "audio_peaks",
    "ensure_video_proxy",
    "cover_frame",
    "transcode_video",
    "make_black_clip",
    "concat_with_transitions",
    "finalize_video",
    "concat_videos",
    "mux_audio",
    "ffmpeg_status",
    "probe_ffmpeg",
    "set_ffmpeg_path",
    "set_encoder_pref",
    "timeline_export",
    "timeline_export_status",
    "cancel_synthesis",
    "read_text_file",
    "write_text_file",
    "reveal_in_folder",
    // studio library commands
    "create_project",
    "get_project",
    "list_projects",
    "update_project",
    "delete_project",
    "project_save_assets",
    "project_update_asset",
    "project_delete_asset",
    "project_scan_folder",
    "purge_dead_assets",
    "studio_save_project",
    "studio_load_project",
    "studio_recent_projects",
    "studio_forget_project",
    "get_workspace_path",
    "set_workspace_path",
    "workspace_list",
    "workspace_scan_files",
    "workspace_import",
    "workspace_delete",
    "list_components",
    "save_component",
    "delete_component",
    "generator_list",
    "generator_publish",
    "generator_update",
    "generator_rename",
    "generator_delete",
    "cleanup_cache",
    // training commands
    "train_lora_start",
    "get_lora_train_status",
    "train_extract_frames",
    "train_voice_start",
    "get_voice_train_status",
    "voice_train_prepare",
    "voice_dataset_apply_edits",
    "voice_dataset_save_texts",
    "voice_dataset_delete_segment",
    "trained_voice_list",
    "trained_voice_delete",
    "indextts_train_start",
    "get_indextts_train_status",
    "indextts_voice_list",
    "indextts_voice_delete",
    "voice_library_list",
    "voice_library_save",
    "voice_library_delete",
    "voice_library_set_default",
    // the pages' own look-ups: the registry's plugins, whether updates are set up
    "flow_list_registry",
    "update_configured",
};

// Being noreturn, it lets build() use a failed lookup's row without a further branch. The abort
// skips destructors and exit handlers, so the log line, such as "command table: no row for
// flow_run", is what tells which name to mend.
[[noreturn]] void broken_table(std::string_view what, std::string_view name) {
    VX_ERROR("vexlume", "command table: {} {}", what, name);
    std::abort();
}

// Works in two passes: first all rows are gathered by name, then they are drawn out in kOrder's
// order. Both lists must therefore change together when a command is added, renamed or removed.
std::vector<Command> build() {
    std::map<std::string_view, Command> rows;
    for (auto feature : kFeatures)
        for (Command& c : feature()) {
            // Taken before the row is moved, as it serves both as key and in the failure message.
            // The map's keys are views that own no text, so the characters must outlive the move
            // of the Command.
            std::string_view name = c.info.name;
            // emplace keeps the first row and reports false for a second of the same name, whether
            // it comes from the same feature or another one.
            if (!rows.emplace(name, std::move(c)).second) broken_table("two rows named", name);
        }
    std::vector<Command> table;
    table.reserve(std::size(kOrder));
    for (std::string_view name : kOrder) {
        // Extracting removes the row from the map, so what is left after the loop is exactly the
        // rows without a place. It also catches a name listed twice in kOrder: the second look-up
        // finds nothing and is reported as "no row for".
        auto row = rows.extract(name);
        if (row.empty()) broken_table("no row for", name);
        // Appending once per name keeps positions aligned: "flow_run" lands at index 0,
        // "flow_validate" at index 1.
        table.push_back(std::move(row.mapped()));
    }
    // The map is sorted, so with several rows left over only the alphabetically first is named;
    // the next appears once that one has a place.
    if (!rows.empty()) broken_table("no place for", rows.begin()->first);
    return table;
}

}  // namespace

// The first call builds the table, and threads calling meanwhile wait for it; later calls return
// the same vector. A feature's row function must not call this, as it would re-enter the
// unfinished initialisation.
const std::vector<Command>& commands() {
    static const std::vector<Command> table = build();
    return table;
}

// Views the constant array directly, so it neither builds nor checks the table. Entry i names the
// command at commands()[i].
std::span<const std::string_view> declared_order() { return kOrder; }

}  // namespace vx::app::dispatch_detail
