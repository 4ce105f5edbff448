// The encoders' shared layers of layers.h.
#include "layers.h"

#include <cmath>

namespace vx::plugins::image::encoders::detail {

// Weights become graph nodes here, and nodes become host values only in run_tokens. The loaders
// bind named tensors after a shape request, prenorm_layer appends one block's nodes to the
// caller's graph, and callers chain blocks by feeding each result in as the next x. Failures
// return early as errors.
Result<Affine> load_affine(const tensor::WeightStore& s, int64_t in, int64_t out) {
    VX_TRY(w, s.get(in ? tensor::Shape{out, in} : tensor::Shape{out}, "weight"));
    VX_TRY(b, s.get({out}, "bias"));
    return Affine{w, b};
}

Result<PreNormLayer> load_prenorm(const tensor::WeightStore& s, int64_t w, int64_t ff) {
    VX_TRY(ln1, load_affine(s.scope("layer_norm1"), 0, w));
    VX_TRY(q, load_affine(s.scope("self_attn.q_proj"), w, w));
    VX_TRY(k, load_affine(s.scope("self_attn.k_proj"), w, w));
    VX_TRY(v, load_affine(s.scope("self_attn.v_proj"), w, w));
    VX_TRY(o, load_affine(s.scope("self_attn.out_proj"), w, w));
    VX_TRY(ln2, load_affine(s.scope("layer_norm2"), 0, w));
    VX_TRY(fc1, load_affine(s.scope("mlp.fc1"), w, ff));
    VX_TRY(fc2, load_affine(s.scope("mlp.fc2"), ff, w));
    // Filled by position: all eight members are Affine, so a swapped pair would still compile.
    // Keep the order of PreNormLayer.
    return PreNormLayer{ln1, q, k, v, o, ln2, fc1, fc2};
}

Result<ggml_tensor*> layer_norm(Graph& g, ggml_tensor* x, const Affine& ln, float eps) {
    return tensor::layer_norm(g, x, ln.w, ln.b, eps);
}

Result<ggml_tensor*> prenorm_layer(Graph& g, const PreNormLayer& b, ggml_tensor* x, int64_t heads, float eps,
                                   ggml_tensor* mask, ggml_unary_op activation) {
    // Integer division, so heads must be non-zero and divide the width: 768 / 12 gives 64 per head
    // and a scale of 0.125.
    const float scale = 1.0f / std::sqrt(float(x->ne[0] / heads));
    VX_TRY(h, layer_norm(g, x, b.ln1, eps));
    VX_TRY(q, tensor::linear(g, b.q.w, b.q.b, h));
    VX_TRY(k, tensor::linear(g, b.k.w, b.k.b, h));
    VX_TRY(v, tensor::linear(g, b.v.w, b.v.b, h));
    VX_TRY(a, tensor::multi_head_attention(g, q, k, v, heads, scale, mask));
    VX_TRY(o, tensor::linear(g, b.out.w, b.out.b, a));
    // The residual adds the un-normed x; ln1 feeds only the attention branch.
    VX_TRY(x1, g.add(x, o));
    VX_TRY(f, layer_norm(g, x1, b.ln2, eps));
    VX_TRY(up, tensor::linear(g, b.fc1.w, b.fc1.b, f));
    VX_TRY(act, g.unary(up, activation));
    VX_TRY(down, tensor::linear(g, b.fc2.w, b.fc2.b, act));
    return g.add(x1, down);
}

Result<flux::HostTensor> run_tokens(Graph& g, tensor::Runner& runner, ggml_tensor* out, std::stop_token stop) {
    g.output(out);
    if (auto ok = runner.compute(g, stop); !ok) return std::unexpected(ok.error());
    VX_TRY(values, tensor::read_f32(out));
    // ggml puts the fastest-varying dimension first, so reversing the shape needs no transpose:
    // token t starts at t * width, which ClipTextModel::encode uses to slice its pooled row.
    return flux::HostTensor{{1, out->ne[1], out->ne[0]}, std::move(values)};
}

}  // namespace vx::plugins::image::encoders::detail
