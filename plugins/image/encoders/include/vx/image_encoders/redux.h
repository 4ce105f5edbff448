// The reference-picture encoder: the SigLIP vision tower (patch and position
// embeddings, pre-norm layers, the final norm, no pooling head) and the Redux
// projection (up, SiLU, down) that turns each vision token into a text token
// of the transformer. Also the first-token statistics and the diagnostic line
// written to standard error on every encoding.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "vx/image_encoders/prenorm.h"
#include "vx/image_flux/common.h"
#include "vx/tensor/runner.h"
#include "vx/tensor/weights.h"

namespace vx::plugins::image::encoders {

using flux::HostTensor;

struct SiglipConfig {
    size_t width = 1152;
    size_t ff = 4304;
    size_t layers = 27;
    size_t heads = 16;
    size_t channels = 3;
    size_t image_size = 384;
    size_t patch = 14;
    float eps = 1e-6f;
    size_t tokens() const { return patch ? (image_size / patch) * (image_size / patch) : 0; }
};

struct ReduxConfig {
    SiglipConfig siglip;
    size_t hidden = 12288;
    size_t out = 4096;
};

// Mean and population deviation in f64, min and max in f32 skipping NaNs, of
// element [0, 0, :] of a rank-3 tensor; nothing for any other rank.
struct TokenStats {
    double mean = 0, std = 0;
    float min = 0, max = 0;
};
std::optional<TokenStats> first_token_stats(const HostTensor& t);

// "[redux-diag] {name}: shape=[..] first_token mean=.. std=.. min=.. max=.."
// (four decimals), or nothing when there are no statistics.
std::optional<std::string> redux_diag_line(std::string_view name, const HostTensor& t);

struct ReduxTokens {
    HostTensor tokens;  // [1, n, out]
    HostTensor ids;     // [1, n, 3], zeros
};

class ReduxEncoder {
public:
    // The tower from the SigLIP file under "vision_model", then redux_up and
    // redux_down from the Redux file; the first failure is returned.
    static tensor::Result<ReduxEncoder> load(std::shared_ptr<tensor::WeightFile> siglip,
                                             std::shared_ptr<tensor::WeightFile> redux,
                                             const ReduxConfig& config = {});

    // A picture [1, channels, image_size, image_size] in [-1, 1] to the tower's
    // and the projection's outputs; each gets its diagnostic line.
    tensor::Result<HostTensor> forward(tensor::Runner& runner, const HostTensor& picture,
                                       std::stop_token stop = {}) const;
    tensor::Result<ReduxTokens> encode(tensor::Runner& runner, const HostTensor& picture,
                                       std::stop_token stop = {}) const;

    const ReduxConfig& config() const { return config_; }

private:
    ReduxConfig config_;
    std::shared_ptr<tensor::WeightFile> siglip_file_, redux_file_;
    Affine patch_{};
    ggml_tensor* position_ = nullptr;
    std::vector<PreNormLayer> layers_;
    Affine post_norm_{}, up_{}, down_{};
};

}  // namespace vx::plugins::image::encoders
