// Internal to the speech models: the engines' shared layers
// (vx/tensor/layers.h: VX_TRY, the dense layer, layer norm), the transpose
// every model uses, and weights read as F32.
#pragma once

#include "vx/tensor/layers.h"
#include "vx/tensor/weights.h"

namespace vx::plugins::cosyvoice {

using tensor::layer_norm;
using tensor::linear;

// The two inner axes swapped, made contiguous.
inline tensor::Result<ggml_tensor*> transposed(tensor::Graph& g, ggml_tensor* x) {
    VX_TRY(p, g.permute(x, 1, 0, 2, 3));
    return g.cont(p);
}

// The store's tensor as an owned F32 copy (once per file), F16 and BF16
// matrices widened: the models compute in F32, and a half-precision weight in
// a product would round the activation to half precision too.
inline tensor::Result<ggml_tensor*> weight_f32(const tensor::WeightStore& store, const tensor::Shape& shape,
                                               std::string_view name) {
    auto t = store.get(shape, name);  // the name, shape and type checks
    if (!t) return t;
    // other types than these three come back from the file in their stored type
    return store.file()->tensor(*store.file()->find(store.full_name(name)), true);
}

}  // namespace vx::plugins::cosyvoice
