// The log lines of the image-to-image call, in the order of its steps (the
// word "GPU" in them is fixed text); step names in front of failures are the
// engine's (vx/plugins/image/image_messages.h).
#pragma once

#include <string_view>

namespace vx::plugins::image::i2i::msg {

inline constexpr std::string_view kIdentityEncoding = "[plugin-image] i2i PuLID identity encoding ({} faces)...";
inline constexpr std::string_view kIdentityDone = "[plugin-image] i2i PuLID id_emb {} in {}";
inline constexpr std::string_view kLoadingInput = "[plugin-image] Loading input image...";
inline constexpr std::string_view kVaeEncoding = "[plugin-image] VAE encoding input (GPU, inference mode: no sampling)...";
inline constexpr std::string_view kNoiseShape = "noise {} does not match the latent {}";
inline constexpr std::string_view kVaeEncodeDone = "[plugin-image] VAE encode done in {}";
inline constexpr std::string_view kStrength = "[plugin-image] I2I strength={:.3f} → 起噪 sigma={:.4f}（{} steps）";
inline constexpr std::string_view kFluxDenoising = "[plugin-image] FLUX denoising (GPU)...";
inline constexpr std::string_view kSaved = "[plugin-image] Saved i2i: {}";

}  // namespace vx::plugins::image::i2i::msg
