// The language and flow models' geometry read from the tensor shapes of their
// weight files. Widths, layer and block counts and the head counts the shapes
// fix are taken from the file; what no shape holds (head widths where only
// their product is stored, norms' epsilons, rotary settings) comes from `base`.
#pragma once

#include "vx/plugins/cosyvoice/flow_model.h"
#include "vx/plugins/cosyvoice/qwen2.h"

namespace vx::plugins::cosyvoice {

// From the tensors under "model." of "llm.safetensors". Fails with a text
// naming the tensor when one is missing or the shapes do not fit together.
Result<Qwen2Config> qwen2_geometry(const tensor::WeightFile& file, Qwen2Config base = {});
// From "flow.safetensors": the encoder's widths and head split (its position
// biases are [heads, head width]), the estimator's widths, block count and
// heads of `base.estimator.head_dim`, the vocabulary and the speaker width.
Result<FlowModelGeometry> flow_geometry(const tensor::WeightFile& file, FlowModelGeometry base = {});

}  // namespace vx::plugins::cosyvoice
