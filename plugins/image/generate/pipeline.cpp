// The image pipeline of vx/image_generate/pipeline.h: the call's stages, the
// FLUX loop on the branch the chosen file asks for, the decode and the saved
// picture, each step failing with its name and logging as it goes.
#include "vx/image_generate/pipeline.h"

#include "vx/image_flux/model.h"
#include "vx/image_flux/sampling.h"
#include "vx/image_generate/generate_messages.h"
#include "vx/image_generate/geometry.h"
#include "vx/image_generate/redux_join.h"
#include "vx/image_generate/text.h"
#include "vx/log.h"
#include "vx/plugins/image/helpers.h"
#include "vx/plugins/image/paths.h"
#include "vx/plugins/image/schedule.h"

namespace vx::plugins::image::generate {

namespace fs = std::filesystem;
namespace step = image::msg;  // the step names; msg:: is this module's texts

namespace {

// True for both LoRA kinds, with or without an identity. denoise then hands the call's generator
// to FluxModel::load, and passes null for the other kinds.
bool uses_lora(flux::ModelKind kind) { return kind == flux::ModelKind::lora || kind == flux::ModelKind::lora_identity; }

// The inputs to the unpacked latent [1, 16, H/8, W/8]; the transformer and
// the sampling state are released before the latent is unpacked.
Result<HostTensor> denoise(const CallContext& c, const ImageCall& call, LoopInputs& in) {
    const fs::path& models = c.models();
    const bool gguf = flux_is_gguf(models);
    // The row fixes both the kind of model to load and the loop to run, chosen from the pipeline,
    // the file format and whether a stage left an identity in the inputs.
    const flux::LoopRow& row = flux::loop_row(call.pipeline, gguf, in.identity.has_value());
    const bool lora = uses_lora(row.model);
    // Declared outside the block so the result outlives the mapped file, the model and the state,
    // which end at the closing brace.
    HostTensor tokens;
    {
        auto file = at_step(gguf ? step::kFluxGguf : step::kFluxMmap, tensor::WeightFile::open(flux_model_path(models)));
        if (!file) return std::unexpected(file.error());
        // A GGUF file starts from the config flux_config finds for the folder, a safetensors file
        // from the fixed schnell record; flux_geometry then gets that config together with the
        // open file.
        const flux::FluxConfig config = flux_geometry(gguf ? flux_config(models) : flux_schnell_config(), **file);
        // The LoRA model's adapters start at zero, so they add nothing here.
        auto model = at_step(gguf ? step::kFluxGgufLoad : call.steps.load,
                             flux::FluxModel::load(config, tensor::WeightStore(*file), lora ? &c.rng : nullptr));
        if (!model) return std::unexpected(model.error());
        // A start latent already in the inputs is kept. Otherwise it is drawn here, after the
        // load, which for a LoRA kind was handed the same generator. Keep that order, or a seed
        // may no longer give the same picture.
        if (!in.start) {
            const uint32_t h = c.size.height, w = c.size.width;
            in.start = call.noise ? call.noise(c.rng, h, w) : flux::noise(c.rng, h, w);
        }
        auto state = at_step(step::kFluxState, flux::sampling_state(in.t5, in.clip, *in.start));
        if (!state) return std::unexpected(state.error());
        // The state has been built from these tensors, so they are emptied before the loop instead
        // of taking memory through every step.
        in.t5 = {};
        in.clip = {};
        in.start.reset();
        // The join extends the text side of the finished state, so it must come after
        // sampling_state and before flux_call takes that state.
        if (in.redux) {
            if (auto joined = join_redux(*state, *in.redux); !joined) return std::unexpected(joined.error());
            in.redux.reset();
        }
        // The identity is passed as a pointer into the inputs, so they must stay alive until the
        // loop returns; the caller clears them only after denoise is done.
        const flux::ModelCall model_call =
            flux::flux_call(*model, c.runner, *state, in.identity ? &*in.identity : nullptr, c.stop);
        const flux::LoopControl control{c.stop, {}};
        // Without guidance embedding (the schnell file) a guided loop's value is passed and ignored.
        auto out = row.loop == flux::LoopKind::identity
                       ? flux::denoise_identity(model_call, state->img, in.times, row.guidance, control)
                   : row.loop == flux::LoopKind::guided
                       ? flux::denoise_guided(model_call, state->img, in.times, row.guidance.value_or(flux::kGuidance),
                                              control)
                       : flux::denoise_unguided(model_call, state->img, in.times, control);
        // Whichever loop ran, its failure gets one step name, which depends only on the file
        // format.
        auto done = at_step(gguf ? call.steps.gguf_denoise : call.steps.denoise, std::move(out));
        if (!done) return std::unexpected(done.error());
        tokens = std::move(*done);
    }
    // unpack is given the picture size in pixels. At 880 × 880 the 3025 tokens (55 × 55) become a
    // latent of 110 × 110.
    return at_step(step::kUnpack, flux::unpack(tokens, c.size.height, c.size.width));
}

}  // namespace

// The first function makes the tensor, the second moves it into the loop inputs. Nothing runs
// until run_image_call reaches the returned stage.
Stage t5_stage(StageLog<HostTensor> log) {
    return logged_stage(
        std::move(log), [](const CallContext& c) { return encode_t5(c.models(), c.job.prompt, c.runner, c.stop); },
        [](const CallContext&, LoopInputs& in, HostTensor t) { in.t5 = std::move(t); });
}

Stage clip_stage(StageLog<HostTensor> log) {
    return logged_stage(
        std::move(log), [](const CallContext& c) { return encode_clip(c.models(), c.job.prompt, c.runner, c.stop); },
        [](const CallContext&, LoopInputs& in, HostTensor t) { in.clip = std::move(t); });
}

Stage redux_stage(StageLog<encoders::ReduxTokens> log) {
    return logged_stage(
        std::move(log),
        [](const CallContext& c) {
            // The reference path is dereferenced without a test, so this stage belongs only in a
            // call whose job has a reference picture.
            return encode_reference(c.models(), fs::path(*c.job.ref_image), c.job.redux_weight, c.runner, c.stop);
        },
        [](const CallContext&, LoopInputs& in, encoders::ReduxTokens t) { in.redux = std::move(t); });
}

// The lambdas copy the string views, not the characters, so the three texts must outlive the
// returned log, as string literals do. The done text is formatted with the time taken, then the
// token shape.
StageLog<encoders::ReduxTokens> redux_log(std::string_view target, std::string_view begin, std::string_view done) {
    return {[=](const CallContext&) { VX_INFO(target, fmt::runtime(begin)); },
            [=](const encoders::ReduxTokens& t, const std::string& took) {
                VX_INFO(target, fmt::runtime(done), took, tensor::shape_text(t.tokens.shape));
            }};
}

// Uses the clamped size from the context, not the one the job asked for. It has no failure path of
// its own.
Result<void> noise_schedule(const CallContext& c, LoopInputs& in) {
    in.times = flux_schedule(c.models(), c.job.steps, c.size.width, c.size.height);
    return {};
}

// The stages fill the loop inputs in list order, the schedule adds the times, denoise turns them
// into a latent, and the decoded picture is saved last. The first failure returns at once, so no
// earlier step can leave a picture behind.
Result<fs::path> run_image_call(const ImageEnginePlugin& engine, const Job& job, tensor::Generator& rng,
                                std::stop_token stop, const ImageCall& call) {
    // Taken before any work, so the file name carries the time the call began, not the time it was
    // saved.
    const uint64_t name_ns = epoch_nanoseconds();
    // From here on the clamped size counts: a 1024 × 1024 request runs as 880 × 880.
    const Size size = clamp_resolution(job.width, job.height, kPlainBudget);
    // The seed is already in `rng`: the engine seeds each call's own generator,
    // on the CPU as on any device.
    auto runner = call_runner(call.threads);
    if (!runner) return std::unexpected(runner.error());
    const CallContext c{engine, job, size, rng, **runner, stop};

    LoopInputs in;
    for (size_t i = 0; i < call.stages.size(); ++i) {
        // No check before the first stage: a call stopped beforehand still enters it, with the
        // token in the context.
        if (i > 0)
            if (auto ok = not_stopped(stop); !ok) return std::unexpected(ok.error());
        if (auto ok = call.stages[i](c, in); !ok) return std::unexpected(ok.error());
    }
    // Runs after all stages, so a schedule can also read what they stored in the inputs.
    if (auto ok = call.schedule(c, in); !ok) return std::unexpected(ok.error());

    if (auto ok = not_stopped(stop); !ok) return std::unexpected(ok.error());
    call.denoising(c);
    auto latent = timed_stage([&] { return denoise(c, call, in); },
                              [&](const HostTensor&, const std::string& took) {
                                  VX_INFO(call.target, msg::kDenoiseDone, took);
                              });
    if (!latent) return std::unexpected(latent.error());
    in = {};

    if (auto ok = not_stopped(stop); !ok) return std::unexpected(ok.error());
    VX_INFO(call.target, msg::kVaeDecoding);
    auto picture = timed_stage([&] { return decode_latents(c.models(), *latent, c.runner, stop); },
                               [&](const HostTensor&, const std::string& took) {
                                   VX_INFO(call.target, msg::kVaeDone, took);
                               });
    if (!picture) return std::unexpected(picture.error());

    // The last point where a stop takes effect, since save_picture gets no token.
    if (auto ok = not_stopped(stop); !ok) return std::unexpected(ok.error());
    auto path = save_picture(*picture, engine.output_dir(), name_ns, call.word);
    if (!path) return std::unexpected(path.error());
    call.saved(c, *path);
    return path;
}

}  // namespace vx::plugins::image::generate
