// The identity encoder (IDFormer: 32 learned queries over the face identity
// vector and five vision token maps) and the 20 identity cross-attention
// modules that the denoising model applies at its hook points. Both read
// every tensor with its exact shape at load, in the checkpoint's order.
#pragma once

#include <memory>
#include <span>
#include <stop_token>
#include <vector>

#include "vx/image_flux/common.h"
#include "vx/image_pulid/eva.h"
#include "vx/tensor/runner.h"
#include "vx/tensor/weights.h"

namespace vx::plugins::image::pulid {

// d^(−1/4) in f64, as F32: the factor applied to both queries and keys.
float attention_scale(int64_t dim_head);

// The real encoder's sizes; tests use smaller ones.
struct IdFormerConfig {
    int64_t width = 1024;     // latents, vision tokens, mapping hidden width
    int64_t heads = 16;
    int64_t dim_head = 64;
    int64_t ff = 4096;
    int64_t queries = 32;
    int64_t id_tokens = 5;
    int64_t id_width = 1280;  // 512 face + 768 vision values
    int64_t out = 2048;
    size_t layers = 10;
    size_t maps = 5;
    float eps = 1e-5f;
};

struct IdCrossConfig {
    int64_t query = 3072;  // image tokens
    int64_t kv = 2048;     // identity tokens
    int64_t heads = 16;
    int64_t dim_head = 128;
    size_t modules = 20;
    float eps = 1e-5f;
};

struct PerceiverAttention {
    ggml_tensor *norm1_w, *norm1_b, *norm2_w, *norm2_b, *to_q, *to_kv, *to_out;
};

class IDFormer {
public:
    // `weights` scoped to the encoder's prefix; weights in F32.
    static Result<IDFormer> load(const tensor::WeightStore& weights, const IdFormerConfig& config = {});
    // identity [1, id_width] and at least `maps` hidden states [1, N, width]
    // (only the first `maps` are used): [1, queries, out].
    Result<HostTensor> forward(tensor::Runner& runner, const HostTensor& identity, std::span<const HostTensor> hidden,
                               std::stop_token stop = {}) const;

private:
    struct MappingMlp {
        ggml_tensor *w0, *b0, *n1w, *n1b, *w3, *b3, *n4w, *n4b, *w6, *b6;
    };
    struct FeedForward {
        ggml_tensor *ln_w, *ln_b, *up, *down;  // 0 (layer norm), 1 and 3
    };
    struct Layer {
        PerceiverAttention attn;
        FeedForward ff;
    };
    static Result<MappingMlp> load_mapping(IDFormer& f, const tensor::WeightStore& s, int64_t in, int64_t out);
    Result<ggml_tensor*> mapping(tensor::Graph& g, const MappingMlp& m, ggml_tensor* x) const;

    IdFormerConfig config_;
    std::shared_ptr<tensor::WeightFile> file_;
    std::shared_ptr<TensorArena> arena_;
    ggml_tensor *latents_ = nullptr, *proj_out_ = nullptr;
    std::vector<Layer> layers_;
    std::vector<MappingMlp> maps_;
    MappingMlp id_map_{};
};

class IdCrossAttention {
public:
    // Modules 0 … modules−1 under "{i}" of `weights`, their matrices in
    // `dtype` (F32, or BF16 for a CUDA main device).
    static Result<std::vector<IdCrossAttention>> load_all(const tensor::WeightStore& weights, ggml_type dtype,
                                                          const IdCrossConfig& config = {});
    // id [kv, M, B] and img [query, L, B] (ggml order, any float type):
    // [query, L, B] in F32.
    Result<ggml_tensor*> forward(tensor::Graph& g, ggml_tensor* id, ggml_tensor* img) const;
    ggml_type dtype() const { return dtype_; }

private:
    IdCrossConfig config_;
    ggml_type dtype_ = GGML_TYPE_F32;
    PerceiverAttention w_{};
    std::shared_ptr<tensor::WeightFile> file_;
    std::shared_ptr<TensorArena> arena_;
};

}  // namespace vx::plugins::image::pulid
