// The Euler loops, the model-call binding, the identity hook and the loop
// table lookup of vx/image_flux/loops.h.
#include "vx/image_flux/loops.h"

#include <fmt/format.h>

#include <vector>

#include "vx/image_flux/flux_messages.h"
#include "vx/tensor/finite.h"
#include "vx/tensor/tensor_messages.h"

namespace vx::plugins::image::flux {

using tensor::Result;

namespace {

// Moves a latent along a schedule by explicit Euler steps: each step hands the latent and the
// current time to a ModelCall, checks the prediction's shape and adds it times the step width. The
// three denoise functions choose how many timestep and guidance entries a call gets, then share
// this one loop. flux_call supplies a ModelCall that runs FluxModel::forward, and identity_hook
// wraps an identity module for that graph's hook points. A stop request is looked for before each
// step, and the first error ends the loop.
Result<HostTensor> euler(const ModelCall& call, HostTensor img, std::span<const double> schedule, size_t entries,
                         std::span<const float> guidance, const LoopControl& control) {
    // n schedule values make n − 1 steps, so {1.0, 0.75, 0.5} makes two. Zero or one value makes
    // none and img comes back unchanged; without the test an empty schedule would wrap the size_t
    // subtraction.
    const size_t steps = schedule.size() < 2 ? 0 : schedule.size() - 1;
    std::vector<float> timesteps(entries);
    for (size_t i = 0; i < steps; ++i) {
        if (control.stop.stop_requested()) return std::unexpected(std::string(tensor::msg::kCancelled));
        const double t = schedule[i], t_next = schedule[i + 1];
        timesteps.assign(entries, static_cast<float>(t));
        auto pred = call(StepInputs{img, timesteps, guidance});
        if (!pred) return std::unexpected(pred.error());
        if (pred->shape != img.shape || pred->values.size() != img.values.size())
            return std::unexpected(
                fmt::format(msg::kPredShape, tensor::shape_text(pred->shape), tensor::shape_text(img.shape)));
        // A falling schedule gives a negative dt: from 1.0 to 0.75 a value of 2 with a prediction
        // of 4 becomes 2 + 4 · (−0.25) = 1.
        const double dt = t_next - t;
        for (size_t j = 0; j < img.values.size(); ++j)
            img.values[j] = static_cast<float>(double(img.values[j]) + double(pred->values[j]) * dt);
        if (!tensor::all_finite(img.values)) return std::unexpected(fmt::format(msg::kLatentNotFinite, i + 1, steps));
        if (control.progress) control.progress(i + 1, steps);
    }
    return img;
}

size_t batch_of(const HostTensor& img) { return img.shape.empty() ? 1 : size_t(img.shape[0]); }

}  // namespace

Result<HostTensor> denoise_guided(const ModelCall& call, HostTensor img, std::span<const double> schedule, float guidance,
                                  const LoopControl& control) {
    const size_t b = batch_of(img);
    const std::vector<float> g(b, guidance);
    return euler(call, std::move(img), schedule, b, g, control);
}

Result<HostTensor> denoise_unguided(const ModelCall& call, HostTensor img, std::span<const double> schedule,
                                    const LoopControl& control) {
    // The batch size is read before img is moved into the loop.
    const size_t b = batch_of(img);
    return euler(call, std::move(img), schedule, b, {}, control);
}

Result<HostTensor> denoise_identity(const ModelCall& call, HostTensor img, std::span<const double> schedule,
                                    std::optional<float> guidance, const LoopControl& control) {
    std::vector<float> g;
    if (guidance) g.push_back(*guidance);
    return euler(call, std::move(img), schedule, 1, g, control);
}

ModelCall flux_call(const FluxModel& model, tensor::Runner& runner, const SamplingState& state,
                    const Identity* identity, std::stop_token stop) {
    // The call holds model, runner and state by reference and identity by pointer, so all of them
    // must outlive it.
    return [&model, &runner, &state, identity, stop](const StepInputs& s) {
        return model.forward(runner,
                             ModelInputs{s.img, state.img_ids, state.txt, state.txt_ids, s.timesteps, state.y,
                                         s.guidance, identity},
                             stop);
    };
}

IdentityHook identity_hook(IdentityModule module) {
    return [module = std::move(module)](tensor::Graph& g, size_t k, ggml_tensor* id, ggml_tensor* img) -> Result<ggml_tensor*> {
        auto img32 = img->type == GGML_TYPE_F32 ? Result<ggml_tensor*>(img) : g.cast(img, GGML_TYPE_F32);
        if (!img32) return img32;
        auto r = module(g, k, id, *img32);
        // The result goes back to the image tokens' own type, since build rejects a hook result
        // whose type differs from its input.
        if (!r || (*r)->type == img->type) return r;
        return g.cast(*r, img->type);
    };
}

const LoopRow& loop_row(Pipeline pipeline, bool gguf, bool faces) {
    if (pipeline == Pipeline::pulid_text_to_image) faces = true;
    if (pipeline == Pipeline::text_to_image) faces = false;
    for (const LoopRow& r : kLoopTable)
        if (r.pipeline == pipeline && r.gguf == gguf && r.faces == faces) return r;
    return kLoopTable[0];  // every combination has its row
}

}  // namespace vx::plugins::image::flux
