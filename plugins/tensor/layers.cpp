// The shared engine layers of vx/tensor/layers.h.
#include "vx/tensor/layers.h"

namespace vx::tensor {

Result<ggml_tensor*> linear(Graph& g, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x, std::optional<ggml_unary_op> act,
                            ggml_tensor* residual) {
    // The bias comes before the op and after x here; mul_mat takes x as its second operand b, so
    // the arguments change places.
    return g.mul_mat(w, x, b, act, residual);
}

Result<ggml_tensor*> layer_norm(Graph& g, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
    return g.layer_norm(x, w, b, eps);
}

Result<ggml_tensor*> rms_norm(Graph& g, ggml_tensor* x, ggml_tensor* w, float eps) {
    VX_TRY(n, g.rms_norm(x, eps));
    return g.mul(n, w);
}

// [D*H, N, B] becomes [D, N, H, B]: with 8 heads, [512, 10] goes to [64, 8, 10], then to [64, 10,
// 8]. A width that heads does not divide fails reshape's element count.
Result<ggml_tensor*> split_heads(Graph& g, ggml_tensor* x, int64_t heads) {
    VX_TRY(c, g.cont(x));
    VX_TRY(r, g.reshape(c, {c->ne[0] / heads, heads, c->ne[1], c->ne[2]}));
    VX_TRY(p, g.permute(r, 0, 2, 1, 3));
    return g.cont(p);
}

// Undoes split_heads: [64, 10, 8] is copied as [64, 8, 10] and joined to [512, 10].
Result<ggml_tensor*> merge_heads(Graph& g, ggml_tensor* o) {
    VX_TRY(p, g.permute(o, 0, 2, 1, 3));  // [D, H, N]
    VX_TRY(c, g.cont(p));
    return g.reshape(c, {o->ne[0] * o->ne[2], o->ne[1], o->ne[3]});
}

Result<ggml_tensor*> attention(Graph& g, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, float scale,
                               ggml_tensor* extra) {
    VX_TRY(s, g.mul_mat(k, q));  // [Nk, Nq, H]
    ggml_tensor* scores = s;
    // Without an added term the softmax applies the scale itself and saves a node; with one, that
    // would scale the term too.
    float softmax_scale = scale;
    if (extra) {  // the scale goes before the added term
        if (scale != 1.0f) {
            VX_TRY(sc, g.scale(scores, scale));
            scores = sc;
        }
        VX_TRY(se, g.add(scores, extra));
        scores = se;
        softmax_scale = 1.0f;
    }
    VX_TRY(p, g.soft_max_ext(scores, nullptr, softmax_scale, 0.0f));
    // mul_mat sums over the first dimension, so the keys must come first, and it refuses a
    // transposed matrix, hence the copy.
    VX_TRY(vp, g.permute(v, 1, 0, 2, 3));  // [Nk, D, H]
    VX_TRY(vt, g.cont(vp));
    return g.mul_mat(vt, p);  // [D, Nq, H]
}

Result<ggml_tensor*> multi_head_attention(Graph& g, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int64_t heads,
                                          float scale, ggml_tensor* extra) {
    VX_TRY(qh, split_heads(g, q, heads));
    VX_TRY(kh, split_heads(g, k, heads));
    VX_TRY(vh, split_heads(g, v, heads));
    VX_TRY(o, attention(g, qh, kh, vh, scale, extra));
    return merge_heads(g, o);
}

}  // namespace vx::tensor
