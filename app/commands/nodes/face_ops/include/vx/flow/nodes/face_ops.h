// The face nodes: lip-sync (the card, one run of the MuseTalk or LatentSync
// worker with a command line, and the four steps of each backend on its
// session) and portrait animation (the LivePortrait card and its four steps).
// The card checks that the worker left its video; the steps hand on the
// texts their worker returns.
#pragma once

#include "vx/flow/workers/run_context.h"

#include <string>
#include <vector>

namespace vx::app::flow::face_ops {

// lipsync:video.lipsync (the backend is the node type's worker) -> {"video"}.
exec::NodeOutcome lipsync_op(RunContext& run, const records::NodeType& type, const vx::Json& args,
                             const exec::NodeContext& ctx);
// lip.* (MuseTalk) and ls.* (LatentSync) steps -> {port: text}.
exec::NodeOutcome lip_step_op(RunContext& run, const records::NodeType& type, const vx::Json& args,
                              const exec::NodeContext& ctx);
// liveportrait:video.face_drive -> {"video"}.
exec::NodeOutcome face_drive_op(RunContext& run, const records::NodeType& type, const vx::Json& args,
                                const exec::NodeContext& ctx);
// lp.prepare, lp.motion, lp.animate, lp.pasteback -> {port: text}.
exec::NodeOutcome portrait_step_op(RunContext& run, const records::NodeType& type, const vx::Json& args,
                                   const exec::NodeContext& ctx);

// The lip-sync card's arguments after the program's own: "--run" V A OUT,
// "--fps", the backend's options, "--work" WORK. Numbers of the wrong kind
// take the defaults; nothing is clamped.
std::vector<std::string> lipsync_args(std::string_view backend, const vx::Json& args, const std::string& video,
                                      const std::string& audio, const std::string& out, const std::string& work);

// Registers the four operations with node dispatch.
void register_face_operations();

}  // namespace vx::app::flow::face_ops
