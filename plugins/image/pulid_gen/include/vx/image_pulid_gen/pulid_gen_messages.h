// The texts of the face-locked calls: the identity stage's limit and step
// names, and the log lines of the face-locked text-to-image call in the order
// of its steps (the word "GPU" in them is fixed).
#pragma once

#include <string_view>

namespace vx::plugins::image::pulid_gen::msg {

inline constexpr std::string_view kTooManyFaces = "参考脸照片最多 16 张（收到 {} 张）";
// Step names of the identity stage.
inline constexpr std::string_view kPulidLoad = "pulid load";
inline constexpr std::string_view kRefFaceOpen = "ref face open";
inline constexpr std::string_view kPulidEmbed = "pulid embed";
inline constexpr std::string_view kPulidIdAdd = "pulid id add";
inline constexpr std::string_view kPulidIdAvg = "pulid id avg";
inline constexpr std::string_view kNoFaces = "no reference face was given";
inline constexpr std::string_view kShapeMismatch = "identity tokens {} and {} differ in shape";

// The face-locked text-to-image call.
inline constexpr std::string_view kIdentityEncoding = "[plugin-image] PuLID identity encoding ({} faces)...";
inline constexpr std::string_view kIdentityDone = "[plugin-image] PuLID id_emb {} (avg of {}) in {}";
inline constexpr std::string_view kT5Done = "[plugin-image] T5 done in {}";
inline constexpr std::string_view kClipDone = "[plugin-image] CLIP done in {}";
inline constexpr std::string_view kReduxEncoding = "[plugin-image] Redux product encoding (GPU)...";
inline constexpr std::string_view kReduxDone = "[plugin-image] Redux product done in {}, shape {}";
inline constexpr std::string_view kFluxDenoising =
    "[plugin-image] FLUX PuLID denoising (GPU, {}x{}, {} steps, id_weight {})...";

}  // namespace vx::plugins::image::pulid_gen::msg
