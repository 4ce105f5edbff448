// The geometry of each model as its weight file shows it: widths, depths and
// counts read from the shapes of a few named tensors, over the published
// defaults. Head counts that no shape records come from the published head
// widths (CLIP 64, SigLIP 72); the SigLIP picture stays 384 pixels, the size
// the reference loader makes. A tensor that is absent leaves its default, so
// the load that follows names it as missing.
#pragma once

#include "vx/image_encoders/autoencoder.h"
#include "vx/image_encoders/clip.h"
#include "vx/image_encoders/redux.h"
#include "vx/image_encoders/t5.h"
#include "vx/image_flux/common.h"
#include "vx/tensor/weights.h"

namespace vx::plugins::image::generate {

encoders::T5Config t5_geometry(const tensor::WeightFile& file);
encoders::ClipTextConfig clip_geometry(const tensor::WeightFile& file);
encoders::ReduxConfig redux_geometry(const tensor::WeightFile& siglip, const tensor::WeightFile& redux);
encoders::AutoEncoderConfig autoencoder_geometry(const tensor::WeightFile& file);
// `config` with the widths and depths of the file; the guidance flag stays.
flux::FluxConfig flux_geometry(flux::FluxConfig config, const tensor::WeightFile& file);

}  // namespace vx::plugins::image::generate
