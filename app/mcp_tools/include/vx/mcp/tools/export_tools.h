// The timeline export tool arms: an export submitted in the background with
// a fresh task id, its status with the download link of the finished video,
// and its cancel. They share the window's export task table.
#pragma once

#include "vx/json.h"
#include "vx/mcp/jsonrpc.h"
#include "vx/mcp/server.h"
#include "vx/timeline/export_pipeline.h"

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace vx::mcp::tools {

// The export request an agent's arguments describe, without its task id:
// the four clip lists, the start of each main clip and the length of the
// main track, and the settings with their defaults.
std::expected<app::timeline::ExportJob, std::string> export_job_from_args(const vx::Json& args);

// The files the clips of an export name (videoPath, audioPath, voicePath and
// the tone's lookup table, over the four lists): the paths a remote caller's
// timeline may read. None when the timeline does not read, as the arm refuses it.
std::vector<std::string> timeline_clip_paths(const vx::Json& args);

// Whether `file` (canonical) is the video of a finished export an agent started.
bool agent_export_file(AgentRunState& runs, const std::filesystem::path& file);

ToolOutcome export_timeline_tool(const vx::Json& args, ToolContext& context);
ToolOutcome export_status_tool(const vx::Json& args, ToolContext& context);
ToolOutcome export_cancel_tool(const vx::Json& args, ToolContext& context);

}  // namespace vx::mcp::tools
