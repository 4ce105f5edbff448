// The Euler denoising loops around a FLUX model call: guided (a guidance
// vector made once), unguided, and the identity loop (one timestep entry, the
// identity passed unchanged at every step), the identity hook that runs a
// cross-attention module in F32, and the one table of which loop and model
// call each pipeline runs. Every loop checks the stop token before each model
// call (the runner also stops a graph between nodes) and reports each step.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <stop_token>

#include "vx/image_flux/model.h"
#include "vx/image_flux/sampling.h"

namespace vx::plugins::image::flux {

// One model call of a step: the current tokens, the timestep vector and the
// guidance vector (empty: none). The result has the tokens' shape.
struct StepInputs {
    const HostTensor& img;
    std::span<const float> timesteps;
    std::span<const float> guidance;
};
using ModelCall = std::function<tensor::Result<HostTensor>(const StepInputs&)>;

struct LoopControl {
    std::stop_token stop;
    std::function<void(size_t step, size_t steps)> progress;  // after each step, from 1
};

inline constexpr float kGuidance = 4.0f;

// For each pair (t, t_next): img += pred × (t_next − t), the factor in f64.
// A schedule of fewer than two times makes no call.
tensor::Result<HostTensor> denoise_guided(const ModelCall& call, HostTensor img, std::span<const double> schedule,
                                          float guidance, const LoopControl& control = {});
tensor::Result<HostTensor> denoise_unguided(const ModelCall& call, HostTensor img, std::span<const double> schedule,
                                            const LoopControl& control = {});
// Timesteps of one entry whatever the batch; `guidance` of one entry when set
// (the GGUF model's form), none otherwise (the LoRA model's).
tensor::Result<HostTensor> denoise_identity(const ModelCall& call, HostTensor img, std::span<const double> schedule,
                                            std::optional<float> guidance, const LoopControl& control = {});

// A model call of `model` on `runner` over the state's ids, text and vector;
// `identity` (may be null) is passed unchanged to every call.
ModelCall flux_call(const FluxModel& model, tensor::Runner& runner, const SamplingState& state,
                    const Identity* identity, std::stop_token stop);

// Module k of the identity cross-attention over (identity, img32) in F32.
using IdentityModule = std::function<tensor::Result<ggml_tensor*>(tensor::Graph& g, size_t k, ggml_tensor* identity,
                                                                  ggml_tensor* img32)>;
// The hook handed to every identity model call: the tokens converted to F32,
// the module's result (its failure's own text on error) converted back.
IdentityHook identity_hook(IdentityModule module);

// Which loop and model call each pipeline runs.
enum class Pipeline { text_to_image, pulid_text_to_image, image_to_image };
enum class LoopKind { guided, unguided, identity };
enum class ModelKind { quantized, quantized_identity, lora, lora_identity, dense };
struct LoopRow {
    Pipeline pipeline;
    bool gguf;
    bool faces;  // PuLID always has them
    LoopKind loop;
    ModelKind model;
    std::optional<float> guidance;
};
inline constexpr LoopRow kLoopTable[] = {
    {Pipeline::text_to_image, true, false, LoopKind::guided, ModelKind::quantized, kGuidance},
    {Pipeline::text_to_image, false, false, LoopKind::unguided, ModelKind::lora, std::nullopt},
    {Pipeline::pulid_text_to_image, true, true, LoopKind::identity, ModelKind::quantized_identity, kGuidance},
    {Pipeline::pulid_text_to_image, false, true, LoopKind::identity, ModelKind::lora_identity, std::nullopt},
    {Pipeline::image_to_image, true, false, LoopKind::guided, ModelKind::quantized, kGuidance},
    {Pipeline::image_to_image, false, false, LoopKind::guided, ModelKind::dense, kGuidance},
    {Pipeline::image_to_image, true, true, LoopKind::identity, ModelKind::quantized_identity, kGuidance},
    {Pipeline::image_to_image, false, true, LoopKind::identity, ModelKind::lora_identity, std::nullopt},
};
// The row of a pipeline, its weights and whether reference faces were given.
const LoopRow& loop_row(Pipeline pipeline, bool gguf, bool faces);

}  // namespace vx::plugins::image::flux
