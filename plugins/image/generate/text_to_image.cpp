// The text-to-image call of vx/image_generate/text_to_image.h: output name,
// size, T5, the Redux reference, CLIP, the transformer on its GGUF or
// safetensors branch, the autoencoder and the saved picture, each step
// failing with its name and logging as it goes.
#include "vx/image_generate/text_to_image.h"

#include <fmt/format.h>

#include <optional>

#include "vx/image_encoders/autoencoder.h"
#include "vx/image_encoders/redux.h"
#include "vx/image_flux/loops.h"
#include "vx/image_flux/model.h"
#include "vx/image_flux/sampling.h"
#include "vx/image_generate/call_steps.h"
#include "vx/image_generate/generate_messages.h"
#include "vx/image_generate/geometry.h"
#include "vx/image_generate/redux_join.h"
#include "vx/image_generate/text.h"
#include "vx/log.h"
#include "vx/plugins/image/helpers.h"
#include "vx/plugins/image/paths.h"
#include "vx/plugins/image/schedule.h"
#include "vx/tensor/tensor_messages.h"
#include "vx/utf8.h"

namespace vx::plugins::image::generate {

namespace fs = std::filesystem;
namespace step = image::msg;  // the step names; msg:: is this module's texts

namespace {

constexpr std::string_view kTarget = "vexlume::plugins::image::generate";
constexpr std::string_view kWord = "t2i";

// Noise to the unpacked latent [1, 16, H/8, W/8] on the branch the chosen
// FLUX file asks for; the transformer and the sampling state are released
// before the latent is unpacked.
Result<HostTensor> denoise(const fs::path& models, HostTensor t5, HostTensor clip,
                           std::optional<encoders::ReduxTokens> redux, Size size, uint32_t steps,
                           tensor::Generator& rng, tensor::Runner& runner, std::stop_token stop,
                           const NoiseSource& noise) {
    const bool gguf = flux_is_gguf(models);
    const flux::LoopRow& row = flux::loop_row(flux::Pipeline::text_to_image, gguf, false);
    HostTensor tokens;
    {
        auto file = at_step(gguf ? step::kFluxGguf : step::kFluxMmap, tensor::WeightFile::open(flux_model_path(models)));
        if (!file) return std::unexpected(file.error());
        const flux::FluxConfig config = flux_geometry(gguf ? flux_config(models) : flux_schnell_config(), **file);
        // The safetensors model is the LoRA model; its adapters start at zero, so they add nothing here.
        auto model = at_step(gguf ? step::kFluxGgufLoad : step::kFluxLoad,
                             flux::FluxModel::load(config, tensor::WeightStore(*file), gguf ? nullptr : &rng));
        if (!model) return std::unexpected(model.error());
        HostTensor latent = noise ? noise(rng, size.height, size.width) : flux::noise(rng, size.height, size.width);
        auto state = at_step(step::kFluxState, flux::sampling_state(t5, clip, latent));
        if (!state) return std::unexpected(state.error());
        t5 = {};
        clip = {};
        const std::vector<double> times = flux_schedule(models, steps, size.width, size.height);
        if (redux) {
            if (auto joined = join_redux(*state, *redux); !joined) return std::unexpected(joined.error());
            redux.reset();
        }
        const flux::ModelCall call = flux::flux_call(*model, runner, *state, nullptr, stop);
        const flux::LoopControl control{stop, {}};
        auto out = row.loop == flux::LoopKind::guided
                       ? flux::denoise_guided(call, state->img, times, row.guidance.value_or(flux::kGuidance), control)
                       : flux::denoise_unguided(call, state->img, times, control);
        auto done = at_step(gguf ? step::kFluxGgufDenoise : step::kFluxDenoise, std::move(out));
        if (!done) return std::unexpected(done.error());
        tokens = std::move(*done);
    }
    return at_step(step::kUnpack, flux::unpack(tokens, size.height, size.width));
}

}  // namespace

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
    const uint64_t name_ns = epoch_nanoseconds();
    const fs::path& models = engine.models_dir();
    const Size size = clamp_resolution(job.width, job.height, kPlainBudget);
    // The seed is already in `rng`: the engine seeds each call's own generator,
    // on the CPU as on any device.
    auto runner = call_runner(options.threads);
    if (!runner) return std::unexpected(runner.error());

    const bool t5_on_cpu = !tensor::t5_device(engine.device()).is_cuda();
    VX_INFO(kTarget, msg::kT5Encoding, t5_on_cpu ? "CPU" : "GPU");
    auto start = Clock::now();
    auto t5 = encode_t5(models, job.prompt, **runner, stop);
    if (!t5) return std::unexpected(t5.error());
    VX_INFO(kTarget, msg::kT5Done, elapsed_since(start), tensor::shape_text(t5->shape));
    if (auto s = encoders::first_token_stats(*t5)) VX_INFO(kTarget, msg::kT5FirstToken, s->mean, s->std, s->min, s->max);

    std::optional<encoders::ReduxTokens> redux;
    if (job.ref_image) {
        if (auto ok = not_stopped(stop); !ok) return std::unexpected(ok.error());
        VX_INFO(kTarget, msg::kReduxEncoding);
        start = Clock::now();
        auto tokens = encode_reference(models, fs::path(*job.ref_image), job.redux_weight, **runner, stop);
        if (!tokens) return std::unexpected(tokens.error());
        VX_INFO(kTarget, msg::kReduxDone, elapsed_since(start), tensor::shape_text(tokens->tokens.shape));
        redux = std::move(*tokens);
    }

    if (auto ok = not_stopped(stop); !ok) return std::unexpected(ok.error());
    VX_INFO(kTarget, msg::kClipEncoding);
    start = Clock::now();
    auto clip = encode_clip(models, job.prompt, **runner, stop);
    if (!clip) return std::unexpected(clip.error());
    VX_INFO(kTarget, msg::kClipDone, elapsed_since(start), tensor::shape_text(clip->shape));

    if (auto ok = not_stopped(stop); !ok) return std::unexpected(ok.error());
    VX_INFO(kTarget, msg::kFluxDenoising, size.width, size.height, job.steps);
    start = Clock::now();
    auto latent = denoise(models, std::move(*t5), std::move(*clip), std::move(redux), size, job.steps, rng, **runner,
                          stop, options.noise);
    if (!latent) return std::unexpected(latent.error());
    VX_INFO(kTarget, msg::kDenoiseDone, elapsed_since(start));

    if (auto ok = not_stopped(stop); !ok) return std::unexpected(ok.error());
    VX_INFO(kTarget, msg::kVaeDecoding);
    start = Clock::now();
    auto picture = decode_latents(models, *latent, **runner, stop);
    if (!picture) return std::unexpected(picture.error());
    VX_INFO(kTarget, msg::kVaeDone, elapsed_since(start));

    if (auto ok = not_stopped(stop); !ok) return std::unexpected(ok.error());
    auto path = save_picture(*picture, engine.output_dir(), name_ns, kWord);
    if (!path) return std::unexpected(path.error());
    VX_INFO(kTarget, msg::kSaved, size.width, size.height, vx::utf8::lossy(path->native()));
    return path;
}

ImagePipelines text_to_image_pipelines(ImagePipelines table, TextToImageOptions options) {
    table.text_to_image = [options = std::move(options)](const ImageEnginePlugin& engine, const Job& job,
                                                         tensor::Generator& rng, std::stop_token stop) {
        return run_text_to_image(engine, job, rng, stop, options);
    };
    return table;
}

}  // namespace vx::plugins::image::generate
