// The FLUX autoencoder over one mapped weight file: the encoder (pictures to
// latents) and the decoder (latents to pictures), residual blocks of group
// norm, SiLU and direct 3×3 convolutions, one single-head attention block in
// the middle, nearest-neighbour upsampling. The defaults are FLUX.1's.
#pragma once

#include <array>
#include <memory>
#include <stop_token>
#include <vector>

#include "vx/image_flux/common.h"
#include "vx/tensor/runner.h"
#include "vx/tensor/weights.h"

namespace vx::plugins::image::encoders {

using flux::HostTensor;

struct AutoEncoderConfig {
    size_t in_channels = 3;
    size_t out_channels = 3;
    size_t base = 128;
    std::array<size_t, 4> multipliers = {1, 2, 4, 4};
    size_t res_blocks = 2;
    size_t z_channels = 16;
    float scale_factor = 0.3611f;
    float shift_factor = 0.1159f;
    // The most one band of a convolution's column matrix may take: the
    // output rows go in bands of this size (and of the graph's longest node).
    size_t band_bytes = size_t(64) << 20;
};

class AutoEncoder {
public:
    // Both halves; a file that holds only one of them fails with its first
    // missing tensor.
    static tensor::Result<AutoEncoder> load(std::shared_ptr<tensor::WeightFile> file,
                                            const AutoEncoderConfig& config = {});

    // Latents [1, z, h, w] (the transformer's scale) to a picture
    // [1, out, 8h, 8w] in about [-1, 1]: divided by the scale factor and the
    // shift added first.
    tensor::Result<HostTensor> decode(tensor::Runner& runner, const HostTensor& latents,
                                      std::stop_token stop = {}) const;
    // A picture [1, in, H, W] in [-1, 1] (H, W multiples of 8) to the mean of
    // its latent distribution, shifted and scaled: [1, z, H/8, W/8].
    tensor::Result<HostTensor> encode(tensor::Runner& runner, const HostTensor& picture,
                                      std::stop_token stop = {}) const;

    const AutoEncoderConfig& config() const { return config_; }

    struct Conv {
        ggml_tensor *w, *b;
    };
    struct Norm {
        ggml_tensor *w, *b;
    };
    struct ResBlock {
        Norm norm1, norm2;
        Conv conv1, conv2;
        Conv shortcut{};  // only when the width changes
    };
    struct Attn {
        Norm norm;
        Conv q, k, v, proj;
    };
    struct Mid {
        ResBlock block1;
        Attn attn;
        ResBlock block2;
    };
    struct Level {
        std::vector<ResBlock> blocks;
        Conv resample{};  // downsample (encoder) or upsample (decoder) conv, absent on the last level
    };
    struct Half {
        Conv conv_in;
        std::vector<Level> levels;  // encoder: top to bottom; decoder: indexed as in the file (0 = top)
        Mid mid;
        Norm norm_out;
        Conv conv_out;
    };

private:
    AutoEncoderConfig config_;
    std::shared_ptr<tensor::WeightFile> file_;
    Half encoder_, decoder_;
};

}  // namespace vx::plugins::image::encoders
