// Preparing and finishing the latent of a FLUX generation: the noise
// latent, packing 2 × 2 patches into tokens (features channel, then row,
// then column within the patch; tokens row-major), their position ids
// (0, row, column), the text side of the sampling state, and unpacking.
#pragma once

#include <cstdint>

#include "vx/image_flux/common.h"
#include "vx/tensor/generator.h"

namespace vx::plugins::image::flux {

inline constexpr int64_t kLatentChannels = 16;

// [1, 16, 2⌈h/16⌉, 2⌈w/16⌉] standard normal values from the call's generator.
HostTensor noise(tensor::Generator& gen, uint32_t height, uint32_t width);

// latent [b, 16, H, W] (H, W even) to tokens [b, (H/2)(W/2), 64].
tensor::Result<HostTensor> pack(const HostTensor& latent);
// tokens [b, ⌈h/16⌉⌈w/16⌉, 64] back to [b, 16, 2⌈h/16⌉, 2⌈w/16⌉].
tensor::Result<HostTensor> unpack(const HostTensor& tokens, uint32_t height, uint32_t width);
// [b, rows · cols, 3]: (0, r, c) for the token of patch row r and column c.
HostTensor image_ids(int64_t batch, int64_t rows, int64_t cols);

struct SamplingState {
    HostTensor img, img_ids, txt, txt_ids, y;
};
// t5 [1, N_txt, C] and clip [1, 768] repeated to the latent's batch; txt_ids zeros.
tensor::Result<SamplingState> sampling_state(const HostTensor& t5, const HostTensor& clip, const HostTensor& latent);

}  // namespace vx::plugins::image::flux
