// Pieces the identity chain's files share: the error-forwarding macros and
// the graph layers of the vision tower and the identity encoder (linear
// layers, layer norms, a LeakyReLU from checked ops, and head splits).
#pragma once

#include <string>
#include <utility>

#include "vx/tensor/graph.h"

#define VX_TRY(var, expr)                                             \
    auto var##_r = (expr);                                            \
    if (!var##_r) return std::unexpected(std::move(var##_r.error())); \
    auto var = std::move(*var##_r)

#define VX_TRY_VOID(expr)                                                        \
    do {                                                                         \
        auto vx_try_void_r = (expr);                                             \
        if (!vx_try_void_r) return std::unexpected(std::move(vx_try_void_r.error())); \
    } while (0)

namespace vx::plugins::image::pulid::detail {

using tensor::Graph;
using tensor::Result;

// x [in, N, ...] times w [out, in], plus b [out] when given.
Result<ggml_tensor*> linear(Graph& g, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x);
// Normalised over axis 0 with mean removal, then scaled by w and shifted by b.
Result<ggml_tensor*> layer_norm(Graph& g, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps);
// max(x, slope · x) as slope · x + (1 − slope) · relu(x).
Result<ggml_tensor*> leaky_relu(Graph& g, ggml_tensor* x, float slope);
// 0.5·u·(1 + tanh(0.7978845608·(u + 0.044715·u³))) in full F32 (ggml's own
// GELU reads an F16 table).
Result<ggml_tensor*> gelu_tanh(Graph& g, ggml_tensor* u);
// x [heads·D, N, B] to [D, N, heads, B], contiguous.
Result<ggml_tensor*> split_heads(Graph& g, ggml_tensor* x, int64_t heads);
// o [D, N, heads, B] back to [heads·D, N, B].
Result<ggml_tensor*> merge_heads(Graph& g, ggml_tensor* o);
// softmax(q·kᵀ · scale) · v per head; q [D, Nq, H, B], k and v [D, Nk, H, B].
Result<ggml_tensor*> attention(Graph& g, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, float scale);

}  // namespace vx::plugins::image::pulid::detail
