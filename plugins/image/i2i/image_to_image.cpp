// The image-to-image call of vx/image_i2i/image_to_image.h: the image
// pipeline with the faces' identity first, the input picture through the
// encoder, the prompt encodings, and the noise mix at the strength's start
// time before FLUX over the cut schedule.
#include "vx/image_i2i/image_to_image.h"

#include <fmt/format.h>

#include <algorithm>

#include "vx/image_encoders/autoencoder.h"
#include "vx/image_flux/sampling.h"
#include "vx/image_generate/geometry.h"
#include "vx/image_generate/pipeline.h"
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

// The input picture loaded at the fitted size, its latent z into `start` and
// the call's noise of z's shape into `noise`.
Result<void> input_stage(const generate::CallContext& c, generate::LoopInputs& in, HostTensor& noise,
                         const generate::NoiseSource& source) {
    VX_INFO(kTarget, msg::kLoadingInput);
    auto picture = load_image_tensor(c.job.input_image, c.size.width, c.size.height);
    if (!picture) return std::unexpected(picture.error());
    if (auto ok = generate::not_stopped(c.stop); !ok) return std::unexpected(ok.error());

    VX_INFO(kTarget, msg::kVaeEncoding);
    auto z = generate::timed_stage(
        [&]() -> Result<HostTensor> {
            auto z = encode_input(c.models(), *picture, c.runner, c.stop);
            if (!z) return z;
            picture = {};
            // The call's generator is left as the engine made it: unseeded requests differ.
            const uint32_t h = c.size.height, w = c.size.width;
            noise = source ? source(c.rng, h, w) : flux::noise(c.rng, h, w);
            if (noise.shape != z->shape)
                return std::unexpected(inference_failed(
                    fmt::format(msg::kNoiseShape, tensor::shape_text(noise.shape), tensor::shape_text(z->shape))));
            return z;
        },
        [](const HostTensor&, const std::string& took) { VX_INFO(kTarget, msg::kVaeEncodeDone, took); });
    if (!z) return std::unexpected(z.error());
    in.start = std::move(*z);
    return {};
}

// The schedule the strength cuts and the start latent z mixed with the noise at its start time.
Result<void> strength_schedule(const generate::CallContext& c, generate::LoopInputs& in, HostTensor& noise) {
    const double s = clamped_strength(c.job.strength);
    const Img2ImgSchedule schedule =
        img2img_schedule(c.models(), c.job.steps, c.size.width, c.size.height, c.job.strength);
    VX_INFO(kTarget, msg::kStrength, s, schedule.start, schedule.times.empty() ? 0 : schedule.times.size() - 1);
    in.start = mix(*in.start, noise, schedule.start);
    noise = {};
    in.times = schedule.times;
    return {};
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
    const bool faces = !job.faces.empty();
    HostTensor noise;  // drawn with the input's latent, mixed in by the schedule
    generate::ImageCall call{
        .target = kTarget,
        .word = "i2i",
        .pipeline = flux::Pipeline::image_to_image,
        .threads = options.threads,
        .stages = {},
        .schedule = [&noise](const generate::CallContext& c,
                             generate::LoopInputs& in) { return strength_schedule(c, in, noise); },
        .steps = faces ? generate::LoopSteps{step::kFluxLoraLoad, step::kFluxI2iPulidDenoise,
                                             step::kFluxGgufI2iPulidDenoise}
                       : generate::LoopSteps{step::kFluxLoad, step::kFluxDenoise, step::kFluxGgufDenoise},
        .noise = {},
        .denoising = [](const generate::CallContext&) { VX_INFO(kTarget, msg::kFluxDenoising); },
        .saved = [](const generate::CallContext&, const fs::path& path) {
            VX_INFO(kTarget, msg::kSaved, vx::utf8::lossy(path.native()));
        }};
    // The identity first: only the cross-attention modules stay for the loop.
    if (faces)
        call.stages.push_back(pulid_gen::identity_stage(
            options.config, false,
            {[](const generate::CallContext& c) { VX_INFO(kTarget, msg::kIdentityEncoding, c.job.faces.size()); },
             [](const pulid_gen::IdentityEncoding& e, const std::string& took) {
                 VX_INFO(kTarget, msg::kIdentityDone, tensor::shape_text(e.embedding.shape), took);
             }}));
    call.stages.push_back([&noise, source = options.noise](const generate::CallContext& c, generate::LoopInputs& in) {
        return input_stage(c, in, noise, source);
    });
    call.stages.push_back(generate::t5_stage());
    call.stages.push_back([](const generate::CallContext& c, generate::LoopInputs& in) -> Result<void> {
        auto clip = encode_clip_unpadded(c.models(), c.job.prompt, c.runner, c.stop);
        if (!clip) return std::unexpected(clip.error());
        in.clip = std::move(*clip);
        return {};
    });
    return generate::run_image_call(engine, job, rng, stop, call);
}

ImagePipelines image_to_image_pipelines(ImagePipelines table, ImageToImageOptions options) {
    table.image_to_image = generate::call_with(run_image_to_image, std::move(options));
    return table;
}

}  // namespace vx::plugins::image::i2i
