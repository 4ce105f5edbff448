// The base product, the bias and the adapter branch of vx/image_flux/lora_linear.h.
#include "vx/image_flux/lora_linear.h"

#include <algorithm>

#include "vx/tensor/device.h"

namespace vx::plugins::image::flux {

using tensor::Result;

// Computes the weight product plus bias for a dense or quantized weight and, once b_ holds a
// nonzero value, adds the adapter's two small products times scale. load takes weight and bias
// from the store and can draw a_; forward adds the nodes to the graph. forward_pair gives the same
// layer for an input that comes in two parts, and with no active adapter it does so without
// joining them.
Result<LoraLinear> LoraLinear::load(const tensor::WeightStore& store, size_t in, size_t out,
                                    tensor::Generator* adapters) {
    LoraLinear l;
    l.in_ = in;
    l.out_ = out;
    auto w = store.get({int64_t(out), int64_t(in)}, "weight");
    if (!w) return std::unexpected(w.error());
    auto b = store.get({int64_t(out)}, "bias");
    if (!b) return std::unexpected(b.error());
    l.weight_ = *w;
    l.bias_ = *b;
    if (adapters) l.a_ = adapters->normal(in * kRank, 0.0, 0.01);
    return l;
}

bool LoraLinear::adapter_active() const {
    return !a_.empty() && std::any_of(b_.begin(), b_.end(), [](float v) { return v != 0.0f; });
}

Result<ggml_tensor*> LoraLinear::forward(tensor::Graph& g, ggml_tensor* x) const {
    auto y = tensor::quantized_matmul_forward(g, weight_, x, tensor::Device{});
    if (y) y = g.add(*y, bias_);
    if (!y || !adapter_active()) return y;
    // ggml's product contracts the inner axes: the graph holds aᵀ and bᵀ.
    std::vector<float> at(a_.size()), bt(b_.size());
    // Both loops transpose: a_ is stored in × rank, b_ rank × out. With in_ 3, the entry for i 2
    // and r 1 moves to at[1 · 3 + 2] = at[5].
    for (size_t i = 0; i < in_; ++i)
        for (size_t r = 0; r < kRank; ++r) at[r * in_ + i] = a_[i * kRank + r];
    for (size_t r = 0; r < kRank; ++r)
        for (size_t o = 0; o < out_; ++o) bt[o * kRank + r] = b_[r * out_ + o];
    auto a_in = g.input_f32(std::vector<int64_t>{int64_t(in_), int64_t(kRank)}, at);
    auto b_in = g.input_f32(std::vector<int64_t>{int64_t(kRank), int64_t(out_)}, bt);
    if (!a_in) return a_in;
    if (!b_in) return b_in;
    auto z = g.mul_mat(*a_in, x);
    if (z) z = g.mul_mat(*b_in, *z);
    if (z && scale != 1.0f) z = g.scale(*z, scale);
    if (!z) return z;
    return g.add(*y, *z);
}

Result<ggml_tensor*> LoraLinear::forward_pair(tensor::Graph& g, ggml_tensor* x1, ggml_tensor* x2) const {
    // The split below uses the base weight alone, so an active adapter, which multiplies the whole
    // input, takes the joined path.
    if (adapter_active() || x1->ne[0] + x2->ne[0] != int64_t(in_)) {
        auto x = g.concat(x1, x2, 0);
        if (!x) return x;
        return forward(g, *x);
    }
    const int64_t k1 = x1->ne[0], k2 = x2->ne[0];
    auto w1 = g.view(weight_, {k1, int64_t(out_)}, {weight_->nb[1]}, 0);
    if (!w1) return w1;
    // Rows keep their full stride and this view starts k1 columns in: with in_ 10 and k1 4, w1
    // covers columns 0 to 3 and w2 columns 4 to 9. In a quantized weight k1 must be a whole number
    // of blocks, the unit ggml_row_size counts in.
    auto w2 = g.view(weight_, {k2, int64_t(out_)}, {weight_->nb[1]}, ggml_row_size(weight_->type, k1));
    if (!w2) return w2;
    auto y1 = tensor::quantized_matmul_forward(g, *w1, x1, tensor::Device{});
    if (!y1) return y1;
    auto y2 = tensor::quantized_matmul_forward(g, *w2, x2, tensor::Device{});
    if (!y2) return y2;
    auto y = g.add(*y1, *y2);
    if (!y) return y;
    return g.add(*y, bias_);
}

}  // namespace vx::plugins::image::flux
