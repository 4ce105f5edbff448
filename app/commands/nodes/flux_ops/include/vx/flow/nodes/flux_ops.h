// The image operator nodes: each FLUX (or SD1.5) step is one job for the
// run's "flux" or "sd15" worker session, whose reply paths become the node's
// outputs; the instruction edit node is one job for the "qwen" session.
// Nothing is computed in this process.
#pragma once

#include "vx/flow/workers/run_context.h"

#include <optional>
#include <string_view>

namespace vx::app::flow::flux_ops {

// The worker command of an operator capability ("latent.sample" ->
// "op_sample", "image.upscale" -> "upscale"); none for any other.
std::optional<std::string_view> flux_command(std::string_view capability);

// The job is the argument object with "cmd" set, sent without init to
// "sd15" when the node was routed there, else to "flux"; the output map
// holds every port of conditioning, latent, image, id_emb, redux_emb, mask
// and bbox the reply names a path for.
exec::NodeOutcome flux_operator_op(RunContext& run, const records::NodeType& type, const vx::Json& args,
                                   const exec::NodeContext& ctx);

// One or two reference images and an instruction -> {"image": path} on the
// "qwen" session (always with the GPU). A relative LoRA name is looked up in
// models/qwen-image-edit/loras and may not leave it.
exec::NodeOutcome qwen_edit_op(RunContext& run, const records::NodeType& type, const vx::Json& args,
                               const exec::NodeContext& ctx);

// Registers both operations with node dispatch.
void register_flux_operations();

}  // namespace vx::app::flow::flux_ops
