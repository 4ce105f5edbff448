// The one pipeline every image call runs: the stages before the loop (the
// prompt's encoders, an optional identity, a Redux reference, an input
// picture's start latent) handed in as data with a stop check between any
// two, the schedule, the FLUX loop the loop table names for the pipeline, the
// autoencoder's decode and the saved picture. Each model is loaded for its
// stage and released when its output exists; nothing is written unless the
// whole call succeeds. The calls differ only in the ImageCall they pass.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "vx/image_encoders/redux.h"
#include "vx/image_flux/loops.h"
#include "vx/image_generate/call_steps.h"
#include "vx/image_generate/text_to_image.h"
#include "vx/plugins/image.h"

namespace vx::plugins::image::generate {

// What the stages before the loop hand to it.
struct LoopInputs {
    HostTensor t5, clip;                         // the prompt's encodings
    std::optional<encoders::ReduxTokens> redux;  // joined to the text tokens
    std::optional<flux::Identity> identity;      // passed to every model call
    std::shared_ptr<void> identity_models;       // what the identity's hook runs, kept until the loop ends
    std::optional<HostTensor> start;             // none: noise drawn once the transformer is loaded
    std::vector<double> times;                   // the schedule
};

// What every stage sees of the call.
struct CallContext {
    const ImageEnginePlugin& engine;
    const Job& job;
    Size size;  // the request's size fitted to the budget
    tensor::Generator& rng;
    tensor::Runner& runner;
    std::stop_token stop;
    const std::filesystem::path& models() const { return engine.models_dir(); }
};

// One stage: fills its part of the inputs, logging as it goes.
using Stage = std::function<Result<void>(const CallContext&, LoopInputs&)>;

// The step names in front of the loop's failures.
struct LoopSteps {
    std::string_view load;          // of the safetensors transformer
    std::string_view denoise;       // the loop on the safetensors transformer
    std::string_view gguf_denoise;  // on the GGUF one
};

struct ImageCall {
    std::string_view target;  // of the log lines
    std::string_view word;    // the output's name: "<nanoseconds>_<word>.png"
    flux::Pipeline pipeline;  // with the GGUF choice and the identity, the loop table's row
    unsigned threads = 0;     // compute threads; 0: half the hardware threads
    std::vector<Stage> stages;
    Stage schedule;     // right after the last stage: fills `times` (and may set `start`)
    LoopSteps steps;
    NoiseSource noise;  // empty: flux::noise
    std::function<void(const CallContext&)> denoising;                            // the loop's opening line
    std::function<void(const CallContext&, const std::filesystem::path&)> saved;  // the closing line
};

Result<std::filesystem::path> run_image_call(const ImageEnginePlugin& engine, const Job& job, tensor::Generator& rng,
                                             std::stop_token stop, const ImageCall& call);

// The schedule from noise over the request's steps (flux_schedule).
Result<void> noise_schedule(const CallContext& c, LoopInputs& in);

// `run()` timed: `done(value, took)` once it succeeded, with the elapsed time's text.
template <typename Run, typename Done>
auto timed_stage(Run&& run, Done&& done) -> decltype(run()) {
    const auto start = Clock::now();
    auto out = run();
    if (out) done(*out, elapsed_since(start));
    return out;
}

// A stage's log lines: `begin` before it, `done` with its value and the time
// it took after it succeeded; either may be empty.
template <typename T>
struct StageLog {
    std::function<void(const CallContext&)> begin;
    std::function<void(const T&, const std::string& took)> done;
};
// A stage that runs `encode(context)` between its log lines and hands the
// value to `put(context, inputs, value)`.
template <typename T, typename Encode, typename Put>
Stage logged_stage(StageLog<T> log, Encode encode, Put put) {
    return [log = std::move(log), encode, put](const CallContext& c, LoopInputs& in) -> Result<void> {
        if (log.begin) log.begin(c);
        auto value = timed_stage([&] { return encode(c); },
                                 [&](const T& v, const std::string& took) {
                                     if (log.done) log.done(v, took);
                                 });
        if (!value) return std::unexpected(value.error());
        put(c, in, std::move(*value));
        return {};
    };
}

// The prompt's T5 encoding into `t5` (encode_t5).
Stage t5_stage(StageLog<HostTensor> log = {});
// The prompt's padded CLIP encoding into `clip` (encode_clip).
Stage clip_stage(StageLog<HostTensor> log = {});
// The request's Redux reference picture into `redux` (encode_reference).
Stage redux_stage(StageLog<encoders::ReduxTokens> log = {});
// The Redux stage's lines on `target`: `begin`, then `done` with the time it
// took and the tokens' shape.
StageLog<encoders::ReduxTokens> redux_log(std::string_view target, std::string_view begin, std::string_view done);

// The pipeline table's entry that runs `run(engine, job, rng, stop, options)`.
template <typename Run, typename Options>
ImagePipelines::Run call_with(Run run, Options options) {
    return [run, options = std::move(options)](const ImageEnginePlugin& engine, const Job& job,
                                               tensor::Generator& rng, std::stop_token stop) {
        return run(engine, job, rng, stop, options);
    };
}

}  // namespace vx::plugins::image::generate
