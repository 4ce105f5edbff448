// The image-to-image call: the input picture stretched to the fitted size,
// encoded by the autoencoder's encoder (means only), mixed with noise at the
// start time the strength gives, denoised by FLUX over the rest of the
// schedule and decoded to one PNG. Models load one stage at a time; the stop
// token ends the call between stages and inside graphs; reference faces
// lock the face in as the face-locked text-to-image call does; nothing is written
// unless the whole call succeeds.
#pragma once

#include <filesystem>
#include <stop_token>
#include <string_view>

#include "vx/image_pulid_gen/pulid_text_to_image.h"

namespace vx::plugins::image::i2i {

using generate::HostTensor;
using ImageToImageOptions = pulid_gen::PulidOptions;  // threads, injected noise, identity model sizes

// The call the engine's table runs for image-to-image requests; with
// reference faces their identity enters every model call.
Result<std::filesystem::path> run_image_to_image(const ImageEnginePlugin& engine, const Job& job,
                                                 tensor::Generator& rng, std::stop_token stop,
                                                 const ImageToImageOptions& options = {});

// The pooled CLIP vector [1, width] from the prompt's ids cut to 77 and not
// padded: the vector sits at the highest id's position and the model is
// causal, so it equals the padded list's.
Result<HostTensor> encode_clip_unpadded(const std::filesystem::path& models, std::string_view prompt,
                                        tensor::Runner& runner, std::stop_token stop);

// The strength as the schedule sees it: widened to f64, then into [0, 1].
double clamped_strength(float strength);

// `table` with this call in its image-to-image slot.
ImagePipelines image_to_image_pipelines(ImagePipelines table = {}, ImageToImageOptions options = {});

}  // namespace vx::plugins::image::i2i
