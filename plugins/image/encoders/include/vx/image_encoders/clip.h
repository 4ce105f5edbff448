// The CLIP text model over one mapped weight file, under the "text_model"
// prefix: token and position embeddings, pre-norm blocks of causal
// self-attention and a quick-GELU MLP, the final layer norm, and the pooled
// vector at the position of the highest token id. The defaults are ViT-L/14's.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

#include "vx/image_encoders/prenorm.h"
#include "vx/image_flux/common.h"
#include "vx/tensor/runner.h"
#include "vx/tensor/weights.h"

namespace vx::plugins::image::encoders {

using flux::HostTensor;

struct ClipTextConfig {
    size_t vocab = 49408;
    size_t width = 768;
    size_t ff = 3072;
    size_t positions = 77;
    size_t layers = 12;
    size_t heads = 12;
    float eps = 1e-5f;
};

struct ClipTextOutput {
    HostTensor hidden;  // [1, N, width], after the final norm
    HostTensor pooled;  // [1, width]
};

class ClipTextModel {
public:
    static tensor::Result<ClipTextModel> load(std::shared_ptr<tensor::WeightFile> file,
                                              const ClipTextConfig& config = {});

    // ids [N], 1 ≤ N ≤ positions.
    tensor::Result<ClipTextOutput> encode(tensor::Runner& runner, std::span<const uint32_t> ids,
                                          std::stop_token stop = {}) const;

    const ClipTextConfig& config() const { return config_; }

private:
    ClipTextConfig config_;
    std::shared_ptr<tensor::WeightFile> file_;
    ggml_tensor* token_ = nullptr;
    ggml_tensor* position_ = nullptr;
    Affine final_norm_{};
    std::vector<PreNormLayer> blocks_;
};

}  // namespace vx::plugins::image::encoders
