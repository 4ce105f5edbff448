// The face-locked text-to-image call: the reference photographs' identity
// first, then the prompt (T5, CLIP), an optional Redux reference after CLIP,
// FLUX with the identity injected at every model call, the autoencoder and
// one PNG. Models load one stage at a time; the cross-attention modules stay
// for the whole call. The stop token ends the call between stages and inside
// graphs; nothing is written unless the whole call succeeds.
#pragma once

#include <filesystem>
#include <stop_token>

#include "vx/image_generate/text_to_image.h"
#include "vx/image_pulid/pulid.h"

namespace vx::plugins::image::pulid_gen {

struct PulidOptions {
    unsigned threads = 0;            // compute threads; 0: tensor::engine_threads()
    generate::NoiseSource noise;     // empty: flux::noise
    pulid::PulidConfig config;       // what the weight files leave open of the identity models' sizes
};

Result<std::filesystem::path> run_pulid_text_to_image(const ImageEnginePlugin& engine, const Job& job,
                                                      tensor::Generator& rng, std::stop_token stop,
                                                      const PulidOptions& options = {});

// `table` with this call in its face-locked text-to-image slot.
ImagePipelines pulid_text_to_image_pipelines(ImagePipelines table = {}, PulidOptions options = {});

}  // namespace vx::plugins::image::pulid_gen
