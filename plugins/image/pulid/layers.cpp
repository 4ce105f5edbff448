// The shared graph layers of layers.h.
#include "layers.h"

namespace vx::plugins::image::pulid::detail {

// For slope 0.2, x = 3 gives 0.6 + 0.8 · 3 = 3, while x = −2 loses the relu term and gives −0.4.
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
    // Writing the product as u + u · tanh avoids a constant tensor of ones.
    VX_TRY(sum, g.add(u, ut));
    return g.scale(sum, 0.5f);
}

}  // namespace vx::plugins::image::pulid::detail
