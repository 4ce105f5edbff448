// The layers every engine builds from checked ops (with the error-forwarding
// macros of vx/try.h): the linear layer with optional bias, the layer and RMS
// norms, the split and merge of attention heads and softmax attention per
// head. Tensors are in ggml order (innermost axis first).
#pragma once

#include "vx/tensor/graph.h"
#include "vx/try.h"

namespace vx::tensor {

// x [in, N, ...] times w [out, in] (its stored type), plus b [out] when
// given, then act and plus residual when given (Graph::mul_mat's tail).
Result<ggml_tensor*> linear(Graph& g, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x,
                            std::optional<ggml_unary_op> act = {}, ggml_tensor* residual = nullptr);
// Normalised over axis 0 with mean removal, then scaled by w and shifted by b.
Result<ggml_tensor*> layer_norm(Graph& g, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps);
// Divided over axis 0 by its root mean square, then scaled by w.
Result<ggml_tensor*> rms_norm(Graph& g, ggml_tensor* x, ggml_tensor* w, float eps);

// x [heads·D, N, B] to [D, N, heads, B], contiguous.
Result<ggml_tensor*> split_heads(Graph& g, ggml_tensor* x, int64_t heads);
// o [D, N, heads, B] back to [heads·D, N, B].
Result<ggml_tensor*> merge_heads(Graph& g, ggml_tensor* o);
// softmax(scale · q·kᵀ + extra) · v per head: q [D, Nq, H, B], k and v
// [D, Nk, H, B] to [D, Nq, H, B]; extra (may be null) is [Nk, Nq, H or 1].
Result<ggml_tensor*> attention(Graph& g, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, float scale,
                               ggml_tensor* extra = nullptr);
// The same over q, k, v [heads·D, N] to [heads·D, N].
Result<ggml_tensor*> multi_head_attention(Graph& g, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int64_t heads,
                                          float scale, ggml_tensor* extra = nullptr);

}  // namespace vx::tensor
