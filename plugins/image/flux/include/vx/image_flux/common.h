// The FLUX transformer's geometry record and the host-side tensors that go
// in and out of a model call: packed tokens, position ids, text embeddings
// and latents, F32 values in C order with their shape outer axis first.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "vx/tensor/tensor.h"

namespace vx::plugins::image::flux {

// The FLUX.1 architecture; the defaults are the real model's. Only
// guidance_embed differs between files (dev files have `guidance_in`).
struct FluxConfig {
    size_t in_channels = 64;
    size_t vec_in_dim = 768;
    size_t context_in_dim = 4096;
    size_t hidden_size = 3072;
    double mlp_ratio = 4.0;
    size_t num_heads = 24;
    size_t depth = 19;
    size_t depth_single_blocks = 38;
    std::array<size_t, 3> axes_dim = {16, 56, 56};
    size_t theta = 10000;
    bool qkv_bias = true;
    bool guidance_embed = false;
    bool operator==(const FluxConfig&) const = default;

    size_t head_dim() const { return num_heads ? hidden_size / num_heads : 0; }
    // hidden × ratio truncated toward zero; a negative product gives 0.
    size_t mlp_hidden() const {
        const double m = static_cast<double>(hidden_size) * mlp_ratio;
        return m > 0 ? static_cast<size_t>(m) : 0;
    }
};

using tensor::HostTensor;

}  // namespace vx::plugins::image::flux
