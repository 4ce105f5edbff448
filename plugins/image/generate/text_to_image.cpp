// The text-to-image call of vx/image_generate/text_to_image.h: the image
// pipeline with T5, the Redux reference and CLIP before the loop from noise.
#include "vx/image_generate/text_to_image.h"

#include <fmt/format.h>

#include "vx/image_encoders/autoencoder.h"
#include "vx/image_encoders/redux.h"
#include "vx/image_generate/generate_messages.h"
#include "vx/image_generate/geometry.h"
#include "vx/image_generate/pipeline.h"
#include "vx/log.h"
#include "vx/plugins/image/paths.h"
#include "vx/tensor/device.h"
#include "vx/utf8.h"

namespace vx::plugins::image::generate {

namespace fs = std::filesystem;
namespace step = image::msg;  // the step names; msg:: is this module's texts

namespace {

// Describes a text-to-image request as an ImageCall and hands it to run_image_call, which does the
// work. The stages fill the loop's inputs in list order: T5, then Redux if the job has a reference
// picture, then CLIP. The schedule, step names, noise source and log callbacks travel in the same
// struct. decode_latents stands apart from that path and turns latents into a picture tensor with
// the autoencoder alone.
constexpr std::string_view kTarget = "vexlume::plugins::image::generate";

}  // namespace

// The autoencoder's geometry is taken from the opened weight file rather than from constants, so a
// models folder with smaller weights runs through the same code.
Result<HostTensor> decode_latents(const fs::path& models, const HostTensor& latents, tensor::Runner& runner,
                                  std::stop_token stop) {
    auto file = at_step(step::kVaeMmap, tensor::WeightFile::open(vae_path(models)));
    if (!file) return std::unexpected(file.error());
    auto ae = at_step(step::kVaeLoad, encoders::AutoEncoder::load(*file, autoencoder_geometry(**file)));
    if (!ae) return std::unexpected(ae.error());
    return at_step(step::kVaeDecode, ae->decode(runner, latents, stop));
}

Result<fs::path> run_text_to_image(const ImageEnginePlugin& engine, const Job& job, tensor::Generator& rng,
                                   std::stop_token stop, const TextToImageOptions& options) {
    ImageCall call{.target = kTarget,
                   .word = "t2i",
                   .pipeline = flux::Pipeline::text_to_image,
                   .threads = options.threads,
                   .stages = {t5_stage({[](const CallContext& c) {
                                            // The device logged is what tensor::t5_device returns
                                            // for the engine's device, not the engine's device
                                            // itself; whatever is not CUDA reads as CPU.
                                            VX_INFO(kTarget, msg::kT5Encoding,
                                                    tensor::t5_device(c.engine.device()).is_cuda() ? "GPU" : "CPU");
                                        },
                                        [](const HostTensor& t5, const std::string& took) {
                                            VX_INFO(kTarget, msg::kT5Done, took, tensor::shape_text(t5.shape));
                                            // The statistics are optional: when first_token_stats
                                            // yields none, this line is left out and the call goes
                                            // on.
                                            if (auto s = encoders::first_token_stats(t5))
                                                VX_INFO(kTarget, msg::kT5FirstToken, s->mean, s->std, s->min, s->max);
                                        }})},
                   .schedule = noise_schedule,
                   .steps = {step::kFluxLoad, step::kFluxDenoise, step::kFluxGgufDenoise},
                   .noise = options.noise,
                   .denoising =
                       [](const CallContext& c) {
                           VX_INFO(kTarget, msg::kFluxDenoising, c.size.width, c.size.height, c.job.steps);
                       },
                   .saved = [](const CallContext& c, const fs::path& path) {
                       VX_INFO(kTarget, msg::kSaved, c.size.width, c.size.height, vx::utf8::lossy(path.native()));
                   }};
    // The position in the list is the order of the stages, so this push has to stay between the T5
    // entry above and the CLIP push below. Without a reference picture the list is just T5 and
    // CLIP.
    if (job.ref_image) call.stages.push_back(redux_stage(redux_log(kTarget, msg::kReduxEncoding, msg::kReduxDone)));
    call.stages.push_back(clip_stage({[](const CallContext&) { VX_INFO(kTarget, msg::kClipEncoding); },
                                      [](const HostTensor& t, const std::string& took) {
                                          VX_INFO(kTarget, msg::kClipDone, took, tensor::shape_text(t.shape));
                                      }}));
    return run_image_call(engine, job, rng, stop, call);
}

ImagePipelines text_to_image_pipelines(ImagePipelines table, TextToImageOptions options) {
    // Only this slot is replaced; the other calls in the table pass through, so tables can be
    // built up by nesting such functions.
    table.text_to_image = call_with(run_text_to_image, std::move(options));
    return table;
}

}  // namespace vx::plugins::image::generate
