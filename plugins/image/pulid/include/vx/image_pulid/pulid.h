// The identity model set of a request and the one operation on it: a
// reference photograph becomes identity tokens (face found, its recognition
// embedding, a 512 × 512 aligned crop through the vision tower, both into the
// identity encoder). Every field can be released on its own; the
// cross-attention modules stay for the denoising loops.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "vx/image_flux/loops.h"
#include "vx/image_pulid/eva.h"
#include "vx/image_pulid/face.h"
#include "vx/image_pulid/idformer.h"
#include "vx/tensor/device.h"

namespace vx::plugins::image::pulid {

inline constexpr std::string_view kLogTarget = "vexlume::plugins::image::pulid";
inline constexpr std::string_view kEvaFile = "EVA02_CLIP_L_336_psz14_s6B.pt";
inline constexpr std::string_view kPulidFile = "pulid_flux_v0.9.1.safetensors";

// The crop the vision tower sees, in the landmark order of FaceDetection.
inline constexpr Points FACE_TEMPLATE_512 = {{{192, 240}, {319, 240}, {257, 371}, {192, 470}, {319, 470}}};

// <models>/shared/pulid, built component by component.
std::filesystem::path pulid_folder(const std::filesystem::path& models);

// The models' sizes; the defaults are the real models'.
struct PulidConfig {
    EvaConfig eva;
    IdFormerConfig idformer;
    IdCrossConfig ca;
    int64_t face_width = 512;  // the recognition embedding
};

struct PulidModels {
    tensor::Device device;                 // the identity device
    std::optional<EvaVisionTower> eva;
    std::optional<IDFormer> idformer;
    std::vector<IdCrossAttention> ca;      // BF16 on a CUDA main device, else F32
    std::optional<FaceAnalyzer> face;

    // The sizes come from the weight files (eva_geometry, identity_geometry),
    // `config` giving what no shape records.
    static Result<PulidModels> load(const std::filesystem::path& models, const tensor::Device& identity,
                                    const tensor::Device& main, const PulidConfig& config = {});

    // An RGB photograph at its decoded size to [1, 32, 2048] identity tokens.
    Result<HostTensor> identity_embedding(tensor::Runner& runner, const image_codecs::Rgb& photo,
                                          std::stop_token stop = {}) const;

    PulidConfig config;
};

// The sizes the weights' shapes show, over `c`: the vision tower's width,
// patch, picture, depth, embedding and (from its rotary tables' head width)
// heads; the identity encoder's widths, depths and counts and the modules'
// widths and count, their head widths from the published head counts; the
// recognition width as the identity vector's less the tower's embedding. A
// tensor that is absent leaves its default, so the load that follows names it.
EvaConfig eva_geometry(const EvaWeights& weights, EvaConfig c);
PulidConfig identity_geometry(const tensor::WeightFile& file, PulidConfig c);

// Module k of `ca` at hook point k, for flux::identity_hook; the list must
// outlive the loop.
flux::IdentityModule identity_module(const std::vector<IdCrossAttention>& ca);

}  // namespace vx::plugins::image::pulid
