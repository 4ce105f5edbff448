// The encoders' shared layers of layers.h.
#include "layers.h"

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

Result<flux::HostTensor> run_tokens(Graph& g, tensor::Runner& runner, ggml_tensor* out, std::stop_token stop) {
    g.output(out);
    if (auto ok = runner.compute(g, stop); !ok) return std::unexpected(ok.error());
    VX_TRY(values, tensor::read_f32(out));
    return flux::HostTensor{{1, out->ne[1], out->ne[0]}, std::move(values)};
}

}  // namespace vx::plugins::image::encoders::detail
