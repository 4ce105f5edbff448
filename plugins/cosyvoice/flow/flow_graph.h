// Internal to the flow models: the pieces their attention blocks share (heads
// split out and joined back, the pre-norm feed-forward with its residual).
#pragma once

#include "qwen2/layers.h"
#include "vx/plugins/cosyvoice/flow_estimator.h"

namespace vx::plugins::cosyvoice {

// x [hd * heads, T] as [hd, T, heads] (keys_last: [T, hd, heads]), contiguous.
inline Result<ggml_tensor*> split_heads(tensor::Graph& g, ggml_tensor* x, int64_t hd, int64_t heads,
                                        bool keys_last = false) {
    VX_TRY(r, g.reshape(x, {hd, heads, x->ne[1]}));
    VX_TRY(p, keys_last ? g.permute(r, 1, 2, 0, 3) : g.permute(r, 0, 2, 1, 3));
    return g.cont(p);
}

// Scaled scores [T keys, T queries, heads] to the heads' outputs joined in
// head order, [hd * heads, T], given values [T, hd, heads].
inline Result<ggml_tensor*> attend(tensor::Graph& g, ggml_tensor* scores, ggml_tensor* values_t) {
    VX_TRY(a, softmax_last_axis(g, scores));
    VX_TRY(o0, g.mul_mat(values_t, a));  // [hd, T, heads]
    VX_TRY(o1, g.permute(o0, 0, 2, 1, 3));
    VX_TRY(o2, g.cont(o1));
    return g.reshape(o2, {o0->ne[0] * o0->ne[2], o0->ne[1]});
}

// x + out(act(in(layer_norm(x)))).
inline Result<ggml_tensor*> feed_forward(tensor::Graph& g, ggml_tensor* x, const NormWeights& norm, float eps,
                                         const LinearWeights& in, ggml_unary_op act, const LinearWeights& out) {
    VX_TRY(m, layer_norm(g, x, norm.weight, norm.bias, eps));
    VX_TRY(f1, linear(g, in.weight, in.bias, m, act));
    return linear(g, out.weight, out.bias, f1, std::nullopt, x);
}

}  // namespace vx::plugins::cosyvoice
