// The identity stage of vx/image_pulid_gen/identity.h: the cap, the identity
// device, the model set, each photograph to tokens into one running sum and
// the mean.
#include "vx/image_pulid_gen/identity.h"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>

#include "vx/image_codecs/codecs.h"
#include "vx/image_pulid_gen/pulid_gen_messages.h"
#include "vx/tensor/tensor_messages.h"

namespace vx::plugins::image::pulid_gen {

namespace fs = std::filesystem;

// Reduces the reference photographs to one embedding and hands it to the denoising loop.
// encode_identity does the work and returns the embedding together with the loaded models, because
// the loop still needs part of them. identity_stage wraps this in two callbacks: the first
// encodes, the second drops the models that are done and moves the rest into the loop's inputs.
tensor::Device identity_device(const tensor::Device& main) {
    const char* v = std::getenv("FLUX_PULID_DEVICE");
    return v && std::strcmp(v, "cpu") == 0 ? tensor::Device{} : main;
}

Result<IdentityEncoding> encode_identity(const fs::path& models, const std::vector<fs::path>& faces,
                                         const tensor::Device& main, tensor::Runner& runner, std::stop_token stop,
                                         const pulid::PulidConfig& config) {
    if (faces.size() > kMaxFaces) return std::unexpected(inference_failed(fmt::format(msg::kTooManyFaces, faces.size())));
    // The set receives both devices: the one identity_device picks, which may be the CPU, and the
    // main one unchanged.
    auto set = pulid::PulidModels::load(models, identity_device(main), main, config);
    if (!set) return std::unexpected(step_failed(msg::kPulidLoad, set.error()));
    IdentityEncoding out{std::move(*set), {}};
    // Sums are kept in double so that adding up to 16 float vectors loses little to rounding. An
    // empty `sum` also marks that no tokens have been taken yet.
    std::vector<double> sum;
    for (const fs::path& face : faces) {
        if (stop.stop_requested()) return std::unexpected(inference_failed(tensor::msg::kCancelled));
        auto photo = image_codecs::decode_rgb(face);
        if (!photo) return std::unexpected(step_failed(msg::kRefFaceOpen, photo.error()));
        auto tokens = out.models.identity_embedding(runner, *photo, stop);
        if (!tokens) return std::unexpected(step_failed(msg::kPulidEmbed, tokens.error()));
        if (sum.empty()) {
            out.embedding.shape = tokens->shape;
            sum.assign(tokens->values.begin(), tokens->values.end());
            continue;
        }
        // The first photograph fixes the shape; the loop below relies on equal shapes when it
        // indexes by `sum.size()`.
        if (tokens->shape != out.embedding.shape)
            return std::unexpected(step_failed(
                msg::kPulidIdAdd, fmt::format(msg::kShapeMismatch, tensor::shape_text(out.embedding.shape),
                                              tensor::shape_text(tokens->shape))));
        for (size_t i = 0; i < sum.size(); ++i) sum[i] += tokens->values[i];
    }
    // An empty list is refused here, after the models have loaded, which also keeps 1/0 out of the
    // next line.
    if (sum.empty()) return std::unexpected(step_failed(msg::kPulidIdAvg, msg::kNoFaces));
    // Each list entry counts, repeats included: for a, b, a the factor is 1/3 and the result (2a +
    // b) / 3. A single photograph is multiplied by 1.0 and keeps its exact floats.
    const double inv = 1.0 / double(faces.size());
    out.embedding.values.resize(sum.size());
    for (size_t i = 0; i < sum.size(); ++i) out.embedding.values[i] = float(sum[i] * inv);
    return out;
}

generate::Stage identity_stage(pulid::PulidConfig config, bool keep_face, generate::StageLog<IdentityEncoding> log) {
    return generate::logged_stage(
        std::move(log),
        [config](const generate::CallContext& c) {
            return encode_identity(c.models(), c.job.faces, c.engine.device(), c.runner, c.stop, config);
        },
        [keep_face](const generate::CallContext& c, generate::LoopInputs& in, IdentityEncoding encoded) {
            // The hook below is built from `kept->models.ca`, so the models go behind a shared
            // pointer first; moving that pointer into `in` later leaves the object where it is.
            auto kept = std::make_shared<IdentityEncoding>(std::move(encoded));
            // These two models only serve the encoding, so they are released before the loop runs.
            kept->models.eva.reset();
            kept->models.idformer.reset();
            if (!keep_face) kept->models.face.reset();
            in.identity = flux::Identity{std::move(kept->embedding), c.job.id_weight,
                                         flux::identity_hook(pulid::identity_module(kept->models.ca))};
            in.identity_models = std::move(kept);
        });
}

}  // namespace vx::plugins::image::pulid_gen
