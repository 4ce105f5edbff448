// Every text of the image engine's encoders: the input checks each model makes
// before it builds a graph. The pipelines put their step names in front.
#pragma once

#include <string_view>

namespace vx::plugins::image::encoders::msg {

inline constexpr std::string_view kNoIds = "no token ids";
inline constexpr std::string_view kTooManyIds = "{} token ids for {} positions";
inline constexpr std::string_view kHeads = "width {} is not a multiple of {} heads";
inline constexpr std::string_view kPictureNotFinite = "the decoded picture holds a non-finite value (NaN or infinity)";
inline constexpr std::string_view kMapShape = "{} of shape {} is not [1, {}, height, width] with sides a multiple of {}";
inline constexpr std::string_view kPictureShape = "reference picture of shape {}, expected {}";

// Written to standard error on every reference encoding.
inline constexpr std::string_view kReduxDiag =
    "[redux-diag] {}: shape={} first_token mean={:.4f} std={:.4f} min={:.4f} max={:.4f}";

}  // namespace vx::plugins::image::encoders::msg
