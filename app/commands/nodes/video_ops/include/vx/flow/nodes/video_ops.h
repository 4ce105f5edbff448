// The video nodes: one-step clips on the LTX-2 ("t2v", "chain") and MiniMax
// H3 ("video.av.*") workers, and the three LTX-2 steps (denoise, decode,
// encode) that a flow wires together. Each is one job on the run's "ltx2"
// or "h3" session; the node names the output, the worker writes it.
#pragma once

#include "vx/flow/workers/run_context.h"

#include <cstdint>
#include <string>

namespace vx::app::flow::video_ops {

// The budget line shown before an LTX-2 clip: "显存预算 {B}GB / 模型 {S}GB →
// {verdict}", the transformer fitting when S <= B.
std::string budget_message(uint32_t budget_gb, double transformer_gb);

// ltx2:video.t2v and ltx2:video.chain -> {"video": path}.
exec::NodeOutcome ltx2_video_op(RunContext& run, const records::NodeType& type, const vx::Json& args,
                                const exec::NodeContext& ctx);
// h3:video.av.t2v, .i2v and .ref2v -> {"video": path}.
exec::NodeOutcome video_op(RunContext& run, const records::NodeType& type, const vx::Json& args,
                           const exec::NodeContext& ctx);
// ltx2:ltx.denoise -> {"latents"}, ltx.decode -> {"frames", "audio"?},
// ltx.encode -> {"video"}.
exec::NodeOutcome ltx_operator_op(RunContext& run, const records::NodeType& type, const vx::Json& args,
                                  const exec::NodeContext& ctx);

// Registers the three operations with node dispatch.
void register_video_operations();

}  // namespace vx::app::flow::video_ops
