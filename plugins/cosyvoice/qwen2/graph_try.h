// Internal to the speech models: unwrapping a checked op's result inside a
// function that returns a Result (the first failure is handed up unchanged),
// the dense layer, layer norm and transpose every model uses, and weights
// read as F32.
#pragma once

#include "vx/tensor/graph.h"
#include "vx/tensor/weights.h"

#define VX_GTRY(var, expr)                                                   \
    auto var##_result = (expr);                                              \
    if (!var##_result) return std::unexpected(std::move(var##_result.error())); \
    ggml_tensor* var = *var##_result

namespace vx::plugins::cosyvoice {

// x [in, ...] (ggml order) times weight [out, in] (outer first), plus the bias.
inline tensor::Result<ggml_tensor*> linear(tensor::Graph& g, ggml_tensor* weight, ggml_tensor* bias, ggml_tensor* x) {
    VX_GTRY(y, g.mul_mat(weight, x));
    if (!bias) return y;
    return g.add(y, bias);
}

// Layer norm over the innermost axis: (x - mean) / sqrt(var + eps) * w + b.
inline tensor::Result<ggml_tensor*> layer_norm(tensor::Graph& g, ggml_tensor* x, ggml_tensor* weight,
                                               ggml_tensor* bias, float eps) {
    VX_GTRY(n, g.norm(x, eps));
    VX_GTRY(w, g.mul(n, weight));
    return g.add(w, bias);
}

// The two inner axes swapped, made contiguous.
inline tensor::Result<ggml_tensor*> transposed(tensor::Graph& g, ggml_tensor* x) {
    VX_GTRY(p, g.permute(x, 1, 0, 2, 3));
    return g.cont(p);
}

// The store's tensor with F16 and BF16 matrices widened to F32 (once per
// file): the models compute in F32, and a half-precision weight in a product
// would round the activation to half precision too.
inline tensor::Result<ggml_tensor*> weight_f32(const tensor::WeightStore& store, const tensor::Shape& shape,
                                               std::string_view name) {
    auto t = store.get(shape, name);
    if (!t || ((*t)->type != GGML_TYPE_F16 && (*t)->type != GGML_TYPE_BF16)) return t;
    return store.file()->tensor(*store.file()->find(store.full_name(name)), true);
}

}  // namespace vx::plugins::cosyvoice
