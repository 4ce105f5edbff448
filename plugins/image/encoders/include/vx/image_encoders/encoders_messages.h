// Every text of the image engine's encoders: the input checks each model makes
// before it builds a graph. The pipelines put their step names in front.
#pragma once

#include <string_view>

namespace vx::plugins::image::encoders::msg {

inline constexpr std::string_view kNoIds = "no token ids";
inline constexpr std::string_view kTooManyIds = "{} token ids for {} positions";
inline constexpr std::string_view kHeads = "width {} is not a multiple of {} heads";
inline constexpr std::string_view kMapShape = "{} of shape {} is not [1, {}, height, width] with sides a multiple of {}";

}  // namespace vx::plugins::image::encoders::msg
