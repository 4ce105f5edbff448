// The text-to-image call: one prompt (and an optional Redux reference picture)
// to one PNG file in the engine's output folder. T5, Redux, CLIP, the FLUX
// transformer and the autoencoder are each loaded for their stage and released
// when its output exists, so one large model is mapped at a time. The stop
// token ends the call between stages and inside every graph; nothing is
// written unless the whole call succeeds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>

#include "vx/image_flux/common.h"
#include "vx/plugins/image.h"
#include "vx/plugins/image/errors.h"
#include "vx/tensor/generator.h"
#include "vx/tensor/runner.h"

namespace vx::plugins::image::generate {

using flux::HostTensor;

// The record the safetensors transformer is built with whatever file was
// chosen: FLUX.1 schnell's, without the guidance embedding.
inline flux::FluxConfig flux_schnell_config() { return {}; }

// A latent [1, 16, H/8, W/8] (Euler starts from it) in place of the noise
// drawn from the call's generator, which is what the engine uses.
using NoiseSource = std::function<HostTensor(tensor::Generator& rng, uint32_t height, uint32_t width)>;

struct TextToImageOptions {
    unsigned threads = 0;  // compute threads; 0: tensor::engine_threads()
    NoiseSource noise;     // empty: flux::noise
};

// Latents [1, 16, h, w] to the picture [1, 3, 8h, 8w] with the autoencoder of
// the models folder ("vae mmap", "vae load", "vae decode").
Result<HostTensor> decode_latents(const std::filesystem::path& models, const HostTensor& latents,
                                  tensor::Runner& runner, std::stop_token stop);

// The call the engine's pipeline table runs when a request names no faces.
Result<std::filesystem::path> run_text_to_image(const ImageEnginePlugin& engine, const Job& job,
                                                tensor::Generator& rng, std::stop_token stop,
                                                const TextToImageOptions& options = {});

// The engine's table with this call in its text-to-image slot.
ImagePipelines text_to_image_pipelines(ImagePipelines table = {}, TextToImageOptions options = {});

}  // namespace vx::plugins::image::generate
