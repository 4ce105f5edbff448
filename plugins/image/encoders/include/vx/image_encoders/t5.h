// The T5 v1.1 encoder over one mapped weight file: token embedding, blocks of
// RMS-normed self-attention without 1/sqrt(d) scaling plus a relative
// position bias (one table, in the first block, shared by all) and a gated
// GELU feed-forward, then the final RMS norm. The defaults are T5-XXL's.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

#include "vx/image_flux/common.h"
#include "vx/tensor/runner.h"
#include "vx/tensor/weights.h"

namespace vx::plugins::image::encoders {

using flux::HostTensor;

struct T5Config {
    size_t vocab = 32128;
    size_t d_model = 4096;
    size_t d_kv = 64;
    size_t d_ff = 10240;
    size_t layers = 24;
    size_t heads = 64;
    size_t buckets = 32;
    size_t max_distance = 128;
    float eps = 1e-6f;
};

// The bucket of each (query, key) pair of a bidirectional encoder, row-major
// [queries][keys]: half the buckets for keys before the query, half after;
// within each half, exact distances up to a quarter of the buckets, then
// logarithmic up to max_distance, the rest in the last bucket.
std::vector<int32_t> t5_position_buckets(size_t length, size_t buckets, size_t max_distance);

class T5Encoder {
public:
    // Checks every tensor's name and shape; matrices stay in their stored type.
    static tensor::Result<T5Encoder> load(std::shared_ptr<tensor::WeightFile> file, const T5Config& config = {});

    // ids [N] (N ≥ 1) to the hidden states [1, N, d_model].
    tensor::Result<HostTensor> encode(tensor::Runner& runner, std::span<const uint32_t> ids,
                                      std::stop_token stop = {}) const;

    const T5Config& config() const { return config_; }

private:
    struct Block {
        ggml_tensor *attn_norm, *q, *k, *v, *o, *ff_norm, *wi0, *wi1, *wo;
    };
    T5Config config_;
    std::shared_ptr<tensor::WeightFile> file_;
    ggml_tensor* embed_ = nullptr;
    ggml_tensor* bias_table_ = nullptr;  // [buckets, heads]
    ggml_tensor* final_norm_ = nullptr;
    std::vector<Block> blocks_;
};

}  // namespace vx::plugins::image::encoders
