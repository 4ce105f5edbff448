// The face-locked text-to-image call of vx/image_pulid_gen/pulid_text_to_image.h:
// output name, size, identity, T5, CLIP, the Redux reference, the transformer
// on its GGUF or safetensors branch with the identity loop, the autoencoder
// and the saved picture, each step failing with its name and logging as it goes.
#include "vx/image_pulid_gen/pulid_text_to_image.h"

#include <fmt/format.h>

#include <optional>

#include "vx/image_flux/loops.h"
#include "vx/image_flux/sampling.h"
#include "vx/image_generate/call_steps.h"
#include "vx/image_generate/generate_messages.h"
#include "vx/image_generate/geometry.h"
#include "vx/image_generate/redux_join.h"
#include "vx/image_generate/text.h"
#include "vx/image_pulid_gen/identity.h"
#include "vx/image_pulid_gen/pulid_gen_messages.h"
#include "vx/log.h"
#include "vx/plugins/image/paths.h"
#include "vx/plugins/image/schedule.h"
#include "vx/utf8.h"

namespace vx::plugins::image::pulid_gen {

namespace fs = std::filesystem;
namespace step = image::msg;
namespace gmsg = generate::msg;
using generate::Clock;
using generate::encode_reference;
using generate::epoch_nanoseconds;
using generate::call_runner;
using generate::not_stopped;
using generate::save_picture;

namespace {

constexpr std::string_view kTarget = "vexlume::plugins::image::pulid_gen";
constexpr std::string_view kWord = "pulid";

// Noise to the unpacked latent with the identity at every model call, on the
// branch the chosen FLUX file asks for; the transformer and the sampling
// state are released before unpacking.
Result<HostTensor> denoise(const fs::path& models, HostTensor t5, HostTensor clip,
                           std::optional<encoders::ReduxTokens> redux, const flux::Identity& identity, Size size,
                           uint32_t steps, tensor::Generator& rng, tensor::Runner& runner, std::stop_token stop,
                           const generate::NoiseSource& noise) {
    const bool gguf = flux_is_gguf(models);
    const flux::LoopRow& row = flux::loop_row(flux::Pipeline::pulid_text_to_image, gguf, true);
    HostTensor tokens;
    {
        auto file = at_step(gguf ? step::kFluxGguf : step::kFluxMmap, tensor::WeightFile::open(flux_model_path(models)));
        if (!file) return std::unexpected(file.error());
        const flux::FluxConfig config =
            generate::flux_geometry(gguf ? flux_config(models) : generate::flux_schnell_config(), **file);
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
            if (auto joined = generate::join_redux(*state, *redux); !joined) return std::unexpected(joined.error());
            redux.reset();
        }
        const flux::ModelCall call = flux::flux_call(*model, runner, *state, &identity, stop);
        auto out = flux::denoise_identity(call, state->img, times, row.guidance, flux::LoopControl{stop, {}});
        auto done = at_step(gguf ? step::kFluxGgufPulidDenoise : step::kFluxPulidDenoise, std::move(out));
        if (!done) return std::unexpected(done.error());
        tokens = std::move(*done);
    }
    return at_step(step::kUnpack, flux::unpack(tokens, size.height, size.width));
}

}  // namespace

Result<fs::path> run_pulid_text_to_image(const ImageEnginePlugin& engine, const Job& job, tensor::Generator& rng,
                                         std::stop_token stop, const PulidOptions& options) {
    const uint64_t name_ns = epoch_nanoseconds();
    const fs::path& models = engine.models_dir();
    const Size size = clamp_resolution(job.width, job.height, kPlainBudget);
    // The seed is already in `rng`: the engine seeds each call's own generator.
    auto runner = call_runner(options.threads);
    if (!runner) return std::unexpected(runner.error());

    VX_INFO(kTarget, msg::kIdentityEncoding, job.faces.size());
    auto start = Clock::now();
    auto identity = encode_identity(models, job.faces, engine.device(), **runner, stop, options.config);
    if (!identity) return std::unexpected(identity.error());
    VX_INFO(kTarget, msg::kIdentityDone, tensor::shape_text(identity->embedding.shape), job.faces.size(),
            elapsed_since(start));
    identity->models.eva.reset();
    identity->models.idformer.reset();
    const flux::Identity id{std::move(identity->embedding), job.id_weight,
                            flux::identity_hook(pulid::identity_module(identity->models.ca))};

    if (auto ok = not_stopped(stop); !ok) return std::unexpected(ok.error());
    VX_INFO(kTarget, gmsg::kT5Encoding, tensor::t5_device(engine.device()).is_cuda() ? "GPU" : "CPU");
    start = Clock::now();
    auto t5 = generate::encode_t5(models, job.prompt, **runner, stop);
    if (!t5) return std::unexpected(t5.error());
    VX_INFO(kTarget, msg::kT5Done, elapsed_since(start));

    if (auto ok = not_stopped(stop); !ok) return std::unexpected(ok.error());
    VX_INFO(kTarget, gmsg::kClipEncoding);
    start = Clock::now();
    auto clip = generate::encode_clip(models, job.prompt, **runner, stop);
    if (!clip) return std::unexpected(clip.error());
    VX_INFO(kTarget, msg::kClipDone, elapsed_since(start));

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
    VX_INFO(kTarget, msg::kFluxDenoising, size.width, size.height, job.steps, job.id_weight);
    start = Clock::now();
    auto latent = denoise(models, std::move(*t5), std::move(*clip), std::move(redux), id, size, job.steps, rng,
                          **runner, stop, options.noise);
    if (!latent) return std::unexpected(latent.error());
    VX_INFO(kTarget, gmsg::kDenoiseDone, elapsed_since(start));

    if (auto ok = not_stopped(stop); !ok) return std::unexpected(ok.error());
    VX_INFO(kTarget, gmsg::kVaeDecoding);
    start = Clock::now();
    auto picture = generate::decode_latents(models, *latent, **runner, stop);
    if (!picture) return std::unexpected(picture.error());
    VX_INFO(kTarget, gmsg::kVaeDone, elapsed_since(start));

    if (auto ok = not_stopped(stop); !ok) return std::unexpected(ok.error());
    auto path = save_picture(*picture, engine.output_dir(), name_ns, kWord);
    if (!path) return std::unexpected(path.error());
    VX_INFO(kTarget, gmsg::kSaved, size.width, size.height, vx::utf8::lossy(path->native()));
    return path;
}

ImagePipelines pulid_text_to_image_pipelines(ImagePipelines table, PulidOptions options) {
    table.pulid_text_to_image = [options = std::move(options)](const ImageEnginePlugin& engine, const Job& job,
                                                               tensor::Generator& rng, std::stop_token stop) {
        return run_pulid_text_to_image(engine, job, rng, stop, options);
    };
    return table;
}

}  // namespace vx::plugins::image::pulid_gen
