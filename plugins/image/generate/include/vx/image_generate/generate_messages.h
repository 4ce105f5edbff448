// The texts of the text-to-image steps: the pipeline's log lines (the word
// "GPU" in them is fixed) and the steps' own checks; the step names in front
// of failures are the engine's (vx/plugins/image/image_messages.h).
#pragma once

#include <string_view>

namespace vx::plugins::image::generate::msg {

inline constexpr std::string_view kTokensJoin = "cannot join tokens {} and {}";
inline constexpr std::string_view kPictureBuffer = "cannot hold a picture of shape {}";

// The text-to-image call, in the order of its steps.
inline constexpr std::string_view kT5Encoding = "[plugin-image] T5 encoding ({})...";
inline constexpr std::string_view kT5Done = "[plugin-image] T5 done in {}, shape {}";
inline constexpr std::string_view kT5FirstToken =
    "[plugin-image] t5_emb first token mean={:.4f} std={:.4f} min={:.4f} max={:.4f}";
inline constexpr std::string_view kReduxEncoding = "[plugin-image] Redux encoding (GPU)...";
inline constexpr std::string_view kReduxDone = "[plugin-image] Redux done in {}, shape {}";
inline constexpr std::string_view kClipEncoding = "[plugin-image] CLIP encoding (GPU)...";
inline constexpr std::string_view kClipDone = "[plugin-image] CLIP done in {}, shape {}";
inline constexpr std::string_view kFluxDenoising = "[plugin-image] FLUX denoising (GPU, {}x{}, {} steps)...";
inline constexpr std::string_view kDenoiseDone = "[plugin-image] Denoise done in {}";
inline constexpr std::string_view kVaeDecoding = "[plugin-image] VAE decode (GPU)...";
inline constexpr std::string_view kVaeDone = "[plugin-image] VAE done in {}";
inline constexpr std::string_view kSaved = "[plugin-image] Saved {}x{}: {}";

}  // namespace vx::plugins::image::generate::msg
