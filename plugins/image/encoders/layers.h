// Pieces the encoders share: the error-forwarding macro, a linear layer with
// optional bias, and multi-head attention over [width, tokens] activations
// with an additive term (position bias or causal mask) before the softmax.
#pragma once

#include <string>

#include "vx/image_flux/common.h"
#include "vx/tensor/graph.h"
#include "vx/tensor/runner.h"

#define VX_TRY(var, expr)                                             \
    auto var##_r = (expr);                                            \
    if (!var##_r) return std::unexpected(std::move(var##_r.error())); \
    auto var = *var##_r

namespace vx::plugins::image::encoders::detail {

using tensor::Graph;
using tensor::Result;

// x [in, N] times w [out, in] (stored type), plus b [out] when given.
Result<ggml_tensor*> linear(Graph& g, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x);

// q, k, v [heads·D, N] to [heads·D, N]: softmax(scale · q·kᵀ + extra) · v per
// head, where extra (may be null) is [N keys, N queries, heads or 1].
Result<ggml_tensor*> attention(Graph& g, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int64_t heads,
                               ggml_tensor* extra, float scale);

// Computes `out` [width, N] of the graph and returns it as [1, N, width].
Result<flux::HostTensor> run_tokens(Graph& g, tensor::Runner& runner, ggml_tensor* out, std::stop_token stop);

}  // namespace vx::plugins::image::encoders::detail
