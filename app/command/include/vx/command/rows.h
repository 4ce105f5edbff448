// The features' row lists that the command table joins. Each is defined in
// its feature's <feature>_commands.cpp and returns that feature's commands;
// the table puts every row in its declared place by name.
#pragma once

#include "vx/command/command.h"

namespace vx::command {

// flow commands (app/commands/flow/<feature>/)
Rows flow_run_commands();
Rows flow_estimate_commands();
Rows flow_plugins_commands();
Rows flow_queue_commands();
Rows flow_graphs_commands();
Rows flow_templates_commands();
Rows flow_models_commands();
Rows flow_install_commands();
Rows flow_package_commands();
Rows flow_workers_commands();
Rows flow_resources_commands();
// kernel, settings, update and MCP information
Rows settings_commands();
Rows updater_commands();
Rows mcp_commands();
// generation, voice and face
Rows generate_commands();
Rows ltx2_commands();
Rows prompt_commands();
Rows speech_commands();
Rows transcribe_commands();
Rows cosyvoice3_commands();
Rows indextts_commands();
Rows lipsync_commands();
Rows musetalk_commands();
Rows liveportrait_commands();
// media, editor and files
Rows video_commands();
Rows ffmpeg_commands();
Rows timeline_commands();
Rows text_file_commands();
Rows reveal_commands();
// studio library, training
Rows library_commands();
Rows train_commands();

}  // namespace vx::command
