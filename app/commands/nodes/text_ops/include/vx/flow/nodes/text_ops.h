// The prompt nodes: optimising a short description into a video, image or
// edit prompt (or re-assembling one from the slots the node card stored),
// and expanding one sentence into a first/last-frame storyboard. Each is one
// job on the run's "prompt" session, which runs its model on the CPU.
#pragma once

#include "vx/flow/workers/run_context.h"

#include <optional>
#include <string>
#include <string_view>

namespace vx::app::flow::text_ops {

// The target sent to the worker: "video" refined by the "mode" argument
// (av -> video_av, i2v -> video_motion, av_i2v -> video_motion_av); any
// other target unchanged.
std::string prompt_target(std::string_view target, const vx::Json& args);

// The slot object of a "slots" argument: a JSON text that parses into an
// object with at least one non-blank string member; none otherwise.
std::optional<vx::Json> usable_slots(const vx::Json& args);

// {"text", "negative", "slots"?} for target "video", "image" or "image_edit".
exec::NodeOutcome text_op(std::string_view target, RunContext& run, const vx::Json& args,
                          const exec::NodeContext& ctx);

// {"first", "last", "first_edit"?, "motion", "negative", "text"?}.
exec::NodeOutcome storyboard_op(RunContext& run, const vx::Json& args, const exec::NodeContext& ctx);

// Registers the three optimise targets and the storyboard with node dispatch.
void register_text_operations();

}  // namespace vx::app::flow::text_ops
