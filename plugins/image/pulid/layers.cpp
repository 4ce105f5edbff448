// The shared graph layers of layers.h.
#include "layers.h"

namespace vx::plugins::image::pulid::detail {

Result<ggml_tensor*> linear(Graph& g, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    VX_TRY(y, g.mul_mat(w, x));
    if (!b) return y;
    return g.add(y, b);
}

Result<ggml_tensor*> layer_norm(Graph& g, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
    VX_TRY(n, g.norm(x, eps));
    VX_TRY(s, g.mul(n, w));
    return g.add(s, b);
}

Result<ggml_tensor*> leaky_relu(Graph& g, ggml_tensor* x, float slope) {
    VX_TRY(r, g.unary(x, GGML_UNARY_OP_RELU));
    VX_TRY(neg, g.scale(x, slope));
    VX_TRY(pos, g.scale(r, 1.0f - slope));
    return g.add(neg, pos);
}

Result<ggml_tensor*> gelu_tanh(Graph& g, ggml_tensor* u) {
    VX_TRY(u2, g.mul(u, u));
    VX_TRY(u3, g.mul(u2, u));
    VX_TRY(c3, g.scale(u3, 0.044715f));
    VX_TRY(inner, g.add(u, c3));
    VX_TRY(scaled, g.scale(inner, 0.7978845608f));
    VX_TRY(t, g.unary(scaled, GGML_UNARY_OP_TANH));
    VX_TRY(ut, g.mul(u, t));
    VX_TRY(sum, g.add(u, ut));
    return g.scale(sum, 0.5f);
}

Result<ggml_tensor*> split_heads(Graph& g, ggml_tensor* x, int64_t heads) {
    VX_TRY(c, g.cont(x));
    VX_TRY(r, g.reshape(c, {c->ne[0] / heads, heads, c->ne[1], c->ne[2]}));
    VX_TRY(p, g.permute(r, 0, 2, 1, 3));
    return g.cont(p);
}

Result<ggml_tensor*> merge_heads(Graph& g, ggml_tensor* o) {
    VX_TRY(p, g.permute(o, 0, 2, 1, 3));  // [D, H, N]
    VX_TRY(c, g.cont(p));
    return g.reshape(c, {o->ne[0] * o->ne[2], o->ne[1], o->ne[3]});
}

Result<ggml_tensor*> attention(Graph& g, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, float scale) {
    VX_TRY(s, g.mul_mat(k, q));  // [Nk, Nq, H]
    VX_TRY(p, g.soft_max_ext(s, nullptr, scale, 0.0f));
    VX_TRY(vp, g.permute(v, 1, 0, 2, 3));  // [Nk, D, H]
    VX_TRY(vt, g.cont(vp));
    return g.mul_mat(vt, p);  // [D, Nq, H]
}

}  // namespace vx::plugins::image::pulid::detail
