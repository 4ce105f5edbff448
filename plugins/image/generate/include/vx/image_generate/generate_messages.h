// The texts of the text-to-image steps' own checks; the step names in front
// of them are the engine's (vx/plugins/image/image_messages.h).
#pragma once

#include <string_view>

namespace vx::plugins::image::generate::msg {

inline constexpr std::string_view kTokensJoin = "cannot join tokens {} and {}";

}  // namespace vx::plugins::image::generate::msg
