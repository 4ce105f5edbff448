// The linear layer of the FLUX transformer: a base weight and bias read from
// the weight source in their stored type (dense or GGUF blocks), plus an
// optional rank-16 adapter: `a` [in, 16] drawn from N(0, 0.01) by the call's
// generator and `b` [16, out] starting at zero, scale 1. Nothing here trains,
// so while `b` is all zero the adapter product (x · a) · b is skipped: for
// finite activations it is exactly zero, and the output is the base layer's.
#pragma once

#include <cstddef>
#include <vector>

#include "vx/tensor/generator.h"
#include "vx/tensor/graph.h"
#include "vx/tensor/weights.h"

namespace vx::plugins::image::flux {

class LoraLinear {
public:
    static constexpr size_t kRank = 16;

    LoraLinear() = default;

    // `weight` [out, in] and `bias` [out] under `store`; with `adapters`
    // the layer gets its `a` from it, without it the layer is the base alone.
    static tensor::Result<LoraLinear> load(const tensor::WeightStore& store, size_t in, size_t out,
                                           tensor::Generator* adapters);

    // x [in, N, B] or [in, N] (ggml order) to [out, ...], F32.
    tensor::Result<ggml_tensor*> forward(tensor::Graph& g, ggml_tensor* x) const;
    // The layer over the features of x1 followed by those of x2, without
    // joining them: two products over the two column ranges of the weight.
    tensor::Result<ggml_tensor*> forward_pair(tensor::Graph& g, ggml_tensor* x1, ggml_tensor* x2) const;

    size_t in() const { return in_; }
    size_t out() const { return out_; }
    const ggml_tensor* weight() const { return weight_; }
    // The adapter, [in, 16] and [16, out] in C order (empty without adapter);
    // the zeros of `b` are only stored once someone asks for them.
    const std::vector<float>& a() const { return a_; }
    std::vector<float>& b() {
        if (b_.empty() && !a_.empty()) b_.assign(kRank * out_, 0.0f);
        return b_;
    }
    float scale = 1.0f;

private:
    bool adapter_active() const;

    ggml_tensor* weight_ = nullptr;
    ggml_tensor* bias_ = nullptr;
    size_t in_ = 0, out_ = 0;
    std::vector<float> a_, b_;
};

}  // namespace vx::plugins::image::flux
