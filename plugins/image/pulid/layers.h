// The graph layers the identity chain's files add to the engines' shared
// ones (vx/tensor/layers.h): a LeakyReLU from checked ops and a GELU in F32.
#pragma once

#include <string>

#include "vx/tensor/layers.h"

namespace vx::plugins::image::pulid::detail {

using tensor::Graph;
using tensor::Result;

// max(x, slope · x) as slope · x + (1 − slope) · relu(x).
Result<ggml_tensor*> leaky_relu(Graph& g, ggml_tensor* x, float slope);
// 0.5·u·(1 + tanh(0.7978845608·(u + 0.044715·u³))) in full F32 (ggml's own
// GELU reads an F16 table).
Result<ggml_tensor*> gelu_tanh(Graph& g, ggml_tensor* u);

}  // namespace vx::plugins::image::pulid::detail
