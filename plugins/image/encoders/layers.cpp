// The encoders' shared layers of layers.h.
#include "layers.h"

#include <cmath>

namespace vx::plugins::image::encoders::detail {

Result<ggml_tensor*> linear(Graph& g, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    VX_TRY(y, g.mul_mat(w, x));
    if (!b) return y;
    return g.add(y, b);
}

Result<ggml_tensor*> attention(Graph& g, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int64_t heads,
                               ggml_tensor* extra, float scale) {
    const int64_t D = q->ne[0] / heads, N = q->ne[1];
    auto split = [&](ggml_tensor* t, int a0, int a1, int a2) -> Result<ggml_tensor*> {
        VX_TRY(r, g.reshape(t, {D, heads, N}));
        VX_TRY(p, g.permute(r, a0, a1, a2, 3));
        return g.cont(p);
    };
    VX_TRY(qh, split(q, 0, 2, 1));  // [D, N, H]
    VX_TRY(kh, split(k, 0, 2, 1));
    VX_TRY(vt, split(v, 1, 2, 0));  // [N, D, H]
    VX_TRY(s, g.mul_mat(kh, qh));   // [Nk, Nq, H]
    ggml_tensor* scores = s;
    if (scale != 1.0f) {
        VX_TRY(sc, g.scale(scores, scale));
        scores = sc;
    }
    if (extra) {
        VX_TRY(se, g.add(scores, extra));
        scores = se;
    }
    VX_TRY(p, g.soft_max_ext(scores, nullptr, 1.0f, 0.0f));
    VX_TRY(o, g.mul_mat(vt, p));  // [D, Nq, H]
    VX_TRY(op, g.permute(o, 0, 2, 1, 3));
    VX_TRY(oc, g.cont(op));
    return g.reshape(oc, {D * heads, N});
}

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
    return PreNormLayer{ln1, q, k, v, o, ln2, fc1, fc2};
}

Result<ggml_tensor*> layer_norm(Graph& g, ggml_tensor* x, const Affine& ln, float eps) {
    VX_TRY(n, g.norm(x, eps));
    VX_TRY(s, g.mul(n, ln.w));
    return g.add(s, ln.b);
}

Result<ggml_tensor*> prenorm_layer(Graph& g, const PreNormLayer& b, ggml_tensor* x, int64_t heads, float eps,
                                   ggml_tensor* mask, ggml_unary_op activation) {
    const float scale = 1.0f / std::sqrt(float(x->ne[0] / heads));
    VX_TRY(h, layer_norm(g, x, b.ln1, eps));
    VX_TRY(q, linear(g, b.q.w, b.q.b, h));
    VX_TRY(k, linear(g, b.k.w, b.k.b, h));
    VX_TRY(v, linear(g, b.v.w, b.v.b, h));
    VX_TRY(a, attention(g, q, k, v, heads, mask, scale));
    VX_TRY(o, linear(g, b.out.w, b.out.b, a));
    VX_TRY(x1, g.add(x, o));
    VX_TRY(f, layer_norm(g, x1, b.ln2, eps));
    VX_TRY(up, linear(g, b.fc1.w, b.fc1.b, f));
    VX_TRY(act, g.unary(up, activation));
    VX_TRY(down, linear(g, b.fc2.w, b.fc2.b, act));
    return g.add(x1, down);
}

Result<flux::HostTensor> run_tokens(Graph& g, tensor::Runner& runner, ggml_tensor* out, std::stop_token stop) {
    g.output(out);
    if (auto ok = runner.compute(g, stop); !ok) return std::unexpected(ok.error());
    VX_TRY(values, tensor::read_f32(out));
    return flux::HostTensor{{1, out->ne[1], out->ne[0]}, std::move(values)};
}

}  // namespace vx::plugins::image::encoders::detail
