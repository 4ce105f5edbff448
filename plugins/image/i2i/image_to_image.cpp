// The image-to-image call of vx/image_i2i/image_to_image.h: output name,
// size, the input picture through the encoder, the noise mix at the
// strength's start time, the prompt encodings, FLUX over the cut schedule on
// the branch the chosen file and the faces ask for (their identity first),
// the autoencoder and the saved picture.
#include "vx/image_i2i/image_to_image.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "vx/image_encoders/autoencoder.h"
#include "vx/image_flux/loops.h"
#include "vx/image_flux/model.h"
#include "vx/image_flux/sampling.h"
#include "vx/image_generate/call_steps.h"
#include "vx/image_generate/generate_messages.h"
#include "vx/image_generate/geometry.h"
#include "vx/image_generate/text.h"
#include "vx/image_i2i/i2i_messages.h"
#include "vx/image_pulid_gen/identity.h"
#include "vx/log.h"
#include "vx/plugins/image/helpers.h"
#include "vx/plugins/image/paths.h"
#include "vx/plugins/image/schedule.h"
#include "vx/tokenizer/tokenizer.h"
#include "vx/utf8.h"

namespace vx::plugins::image::i2i {

namespace fs = std::filesystem;
namespace step = image::msg;
namespace gmsg = generate::msg;
using generate::Clock;
using generate::epoch_nanoseconds;
using generate::call_runner;
using generate::not_stopped;
using generate::save_picture;

namespace {

constexpr std::string_view kTarget = "vexlume::plugins::image::i2i";
constexpr std::string_view kWord = "i2i";

// The input picture at exactly the fitted size to its latent z: the encoder's
// means, shifted and scaled. The weights are released when z exists.
Result<HostTensor> encode_input(const fs::path& models, const PictureTensor& picture, tensor::Runner& runner,
                                std::stop_token stop) {
    auto file = at_step(step::kVaeMmap, tensor::WeightFile::open(vae_path(models)));
    if (!file) return std::unexpected(file.error());
    auto ae = at_step(step::kVaeEncLoad, encoders::AutoEncoder::load(*file, generate::autoencoder_geometry(**file)));
    if (!ae) return std::unexpected(ae.error());
    return at_step(step::kVaeEncFwd, ae->encode(runner, HostTensor{picture.shape, picture.values}, stop));
}

// x = z (1 − t0) + noise · t0, each factor formed in f64.
HostTensor mix(const HostTensor& z, const HostTensor& noise, double t0) {
    const float keep = float(1.0 - t0), add = float(t0);
    HostTensor x{z.shape, std::vector<float>(z.values.size())};
    for (size_t i = 0; i < x.values.size(); ++i) x.values[i] = z.values[i] * keep + noise.values[i] * add;
    return x;
}

// The start latent to the unpacked latent over `times` on the branch of the
// chosen FLUX file; the transformer and the sampling state are released
// before unpacking.
Result<HostTensor> denoise(const fs::path& models, HostTensor t5, HostTensor clip, const HostTensor& start,
                           const flux::Identity* identity, Size size, const std::vector<double>& times,
                           tensor::Generator& rng, tensor::Runner& runner, std::stop_token stop) {
    const bool gguf = flux_is_gguf(models);
    const flux::LoopRow& row = flux::loop_row(flux::Pipeline::image_to_image, gguf, identity != nullptr);
    const bool lora = row.model == flux::ModelKind::lora_identity;
    HostTensor tokens;
    {
        auto file = at_step(gguf ? step::kFluxGguf : step::kFluxMmap, tensor::WeightFile::open(flux_model_path(models)));
        if (!file) return std::unexpected(file.error());
        const flux::FluxConfig config =
            generate::flux_geometry(gguf ? flux_config(models) : generate::flux_schnell_config(), **file);
        // The LoRA model's adapters start at zero, so they add nothing here.
        auto model = at_step(gguf ? step::kFluxGgufLoad : lora ? step::kFluxLoraLoad : step::kFluxLoad,
                             flux::FluxModel::load(config, tensor::WeightStore(*file), lora ? &rng : nullptr));
        if (!model) return std::unexpected(model.error());
        auto state = at_step(step::kFluxState, flux::sampling_state(t5, clip, start));
        if (!state) return std::unexpected(state.error());
        t5 = {};
        clip = {};
        const flux::ModelCall call = flux::flux_call(*model, runner, *state, identity, stop);
        const flux::LoopControl control{stop, {}};
        // Without faces the schnell file has no guidance embedding: the value is passed and ignored.
        auto out = row.loop == flux::LoopKind::identity
                       ? flux::denoise_identity(call, state->img, times, row.guidance, control)
                       : flux::denoise_guided(call, state->img, times, row.guidance.value_or(flux::kGuidance), control);
        const std::string_view name = identity ? (gguf ? step::kFluxGgufI2iPulidDenoise : step::kFluxI2iPulidDenoise)
                                               : (gguf ? step::kFluxGgufDenoise : step::kFluxDenoise);
        auto done = at_step(name, std::move(out));
        if (!done) return std::unexpected(done.error());
        tokens = std::move(*done);
    }
    return at_step(step::kUnpack, flux::unpack(tokens, size.height, size.width));
}

}  // namespace

Result<HostTensor> encode_clip_unpadded(const fs::path& models, std::string_view prompt, tensor::Runner& runner,
                                        std::stop_token stop) {
    auto file = at_step(step::kClipMmap, tensor::WeightFile::open(clip_path(models)));
    if (!file) return std::unexpected(file.error());
    auto model = at_step(step::kClipLoad, encoders::ClipTextModel::load(*file, generate::clip_geometry(**file)));
    if (!model) return std::unexpected(model.error());
    auto tok = at_step(step::kClipTokFile, tokenizer::Tokenizer::from_file(clip_tokenizer_path(models)));
    if (!tok) return std::unexpected(tok.error());
    std::vector<uint32_t> ids = tok->encode(prompt, true);
    if (ids.size() > generate::kClipTokens) ids.resize(generate::kClipTokens);
    auto out = at_step(step::kClipFwd, model->encode(runner, ids, stop));
    if (!out) return std::unexpected(out.error());
    return std::move(out->pooled);
}

double clamped_strength(float strength) { return std::clamp(double(strength), 0.0, 1.0); }

Result<fs::path> run_image_to_image(const ImageEnginePlugin& engine, const Job& job, tensor::Generator& rng,
                                    std::stop_token stop, const ImageToImageOptions& options) {
    const uint64_t name_ns = epoch_nanoseconds();
    const fs::path& models = engine.models_dir();
    const Size size = clamp_resolution(job.width, job.height, kPlainBudget);
    auto runner = call_runner(options.threads);
    if (!runner) return std::unexpected(runner.error());

    // The identity first: only the cross-attention modules stay for the loop.
    std::optional<pulid_gen::IdentityEncoding> identity;
    std::optional<flux::Identity> id;
    if (!job.faces.empty()) {
        VX_INFO(kTarget, msg::kIdentityEncoding, job.faces.size());
        const auto start = Clock::now();
        auto encoded = pulid_gen::encode_identity(models, job.faces, engine.device(), **runner, stop, options.config);
        if (!encoded) return std::unexpected(encoded.error());
        VX_INFO(kTarget, msg::kIdentityDone, tensor::shape_text(encoded->embedding.shape),
                elapsed_since(start));
        identity = std::move(*encoded);
        identity->models.eva.reset();
        identity->models.idformer.reset();
        identity->models.face.reset();
        id = flux::Identity{std::move(identity->embedding), job.id_weight,
                            flux::identity_hook(pulid::identity_module(identity->models.ca))};
        if (auto ok = not_stopped(stop); !ok) return std::unexpected(ok.error());
    }

    VX_INFO(kTarget, msg::kLoadingInput);
    auto picture = load_image_tensor(job.input_image, size.width, size.height);
    if (!picture) return std::unexpected(picture.error());
    if (auto ok = not_stopped(stop); !ok) return std::unexpected(ok.error());

    VX_INFO(kTarget, msg::kVaeEncoding);
    auto start = Clock::now();
    auto z = encode_input(models, *picture, **runner, stop);
    if (!z) return std::unexpected(z.error());
    picture = {};
    // The call's generator is left as the engine made it: unseeded requests differ.
    HostTensor noise = options.noise ? options.noise(rng, size.height, size.width) : flux::noise(rng, size.height, size.width);
    if (noise.shape != z->shape)
        return std::unexpected(inference_failed(
            fmt::format(msg::kNoiseShape, tensor::shape_text(noise.shape), tensor::shape_text(z->shape))));
    VX_INFO(kTarget, msg::kVaeEncodeDone, elapsed_since(start));

    if (auto ok = not_stopped(stop); !ok) return std::unexpected(ok.error());
    auto t5 = generate::encode_t5(models, job.prompt, **runner, stop);
    if (!t5) return std::unexpected(t5.error());
    if (auto ok = not_stopped(stop); !ok) return std::unexpected(ok.error());
    auto clip = encode_clip_unpadded(models, job.prompt, **runner, stop);
    if (!clip) return std::unexpected(clip.error());

    const double s = clamped_strength(job.strength);
    const Img2ImgSchedule schedule = img2img_schedule(models, job.steps, size.width, size.height, job.strength);
    VX_INFO(kTarget, msg::kStrength, s, schedule.start, schedule.times.empty() ? 0 : schedule.times.size() - 1);
    HostTensor x = mix(*z, noise, schedule.start);
    z = {};
    noise = {};

    if (auto ok = not_stopped(stop); !ok) return std::unexpected(ok.error());
    VX_INFO(kTarget, msg::kFluxDenoising);
    start = Clock::now();
    auto latent = denoise(models, std::move(*t5), std::move(*clip), x, id ? &*id : nullptr, size, schedule.times,
                          rng, **runner, stop);
    if (!latent) return std::unexpected(latent.error());
    VX_INFO(kTarget, gmsg::kDenoiseDone, elapsed_since(start));

    if (auto ok = not_stopped(stop); !ok) return std::unexpected(ok.error());
    VX_INFO(kTarget, gmsg::kVaeDecoding);
    start = Clock::now();
    auto decoded = generate::decode_latents(models, *latent, **runner, stop);
    if (!decoded) return std::unexpected(decoded.error());
    VX_INFO(kTarget, gmsg::kVaeDone, elapsed_since(start));

    if (auto ok = not_stopped(stop); !ok) return std::unexpected(ok.error());
    auto path = save_picture(*decoded, engine.output_dir(), name_ns, kWord);
    if (!path) return std::unexpected(path.error());
    VX_INFO(kTarget, msg::kSaved, vx::utf8::lossy(path->native()));
    return path;
}

ImagePipelines image_to_image_pipelines(ImagePipelines table, ImageToImageOptions options) {
    table.image_to_image = [options = std::move(options)](const ImageEnginePlugin& engine, const Job& job,
                                                          tensor::Generator& rng, std::stop_token stop) {
        return run_image_to_image(engine, job, rng, stop, options);
    };
    return table;
}

}  // namespace vx::plugins::image::i2i
