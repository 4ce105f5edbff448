// The pre-norm transformer layer the CLIP text model and the SigLIP vision
// tower share (layer norm, self-attention, layer norm, two-layer MLP, both
// with residuals), as loaded tensors. Building it lives with the encoders.
#pragma once

#include <ggml.h>

namespace vx::plugins::image::encoders {

struct Affine {
    ggml_tensor* w = nullptr;  // linear [out, in] in its stored type, or a norm's [width]
    ggml_tensor* b = nullptr;
};

struct PreNormLayer {
    Affine ln1, q, k, v, out, ln2, fc1, fc2;
};

}  // namespace vx::plugins::image::encoders
