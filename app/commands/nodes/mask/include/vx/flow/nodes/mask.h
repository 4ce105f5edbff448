// The mask nodes: invert, dilate, erode and composite run ffmpeg once each
// (stoppable, inputs checked as local regular files, output renamed into
// place only on success); bbox measures the white area in this process and
// draws a preview of the box.
#pragma once

#include "vx/flow/workers/run_context.h"

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace vx::app::flow::mask {

// mask_op: the five capabilities "mask.invert", "mask.dilate", "mask.erode",
// "mask.bbox", "mask.composite".
exec::NodeOutcome mask_op(RunContext& run, const records::NodeType& type, const vx::Json& args,
                          const exec::NodeContext& ctx);

// Registers mask_op with node dispatch.
void register_mask_operations();

// The -vf chain of dilate ("dilation") or erode ("erosion"): the 3 × 3 pass
// repeated `radius` times, so the white area grows or shrinks by `radius`
// pixels on every side.
std::string morphology_filter(bool grow, int radius);

// The ffmpeg arguments (after the program) of invert, dilate, erode and
// composite, the output path last.
std::vector<std::string> mask_ffmpeg_args(std::string_view capability, const std::vector<std::string>& inputs,
                                          int radius, const std::filesystem::path& output);

}  // namespace vx::app::flow::mask
