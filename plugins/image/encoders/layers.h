// Pieces the encoders share: the error-forwarding macro, a linear layer with
// optional bias, and multi-head attention over [width, tokens] activations
// with an additive term (position bias or causal mask) before the softmax.
#pragma once

#include <string>

#include "vx/image_encoders/prenorm.h"
#include "vx/image_flux/common.h"
#include "vx/tensor/graph.h"
#include "vx/tensor/runner.h"
#include "vx/tensor/weights.h"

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

// A linear layer [out, in] with bias (in 0: a norm's weight and bias [out]).
Result<Affine> load_affine(const tensor::WeightStore& s, int64_t in, int64_t out);
Result<PreNormLayer> load_prenorm(const tensor::WeightStore& s, int64_t width, int64_t ff);
Result<ggml_tensor*> layer_norm(Graph& g, ggml_tensor* x, const Affine& ln, float eps);
// One layer over x [width, N]; mask as attention()'s extra (may be null).
Result<ggml_tensor*> prenorm_layer(Graph& g, const PreNormLayer& b, ggml_tensor* x, int64_t heads, float eps,
                                   ggml_tensor* mask, ggml_unary_op activation);

// Computes `out` [width, N] of the graph and returns it as [1, N, width].
Result<flux::HostTensor> run_tokens(Graph& g, tensor::Runner& runner, ggml_tensor* out, std::stop_token stop);

}  // namespace vx::plugins::image::encoders::detail
