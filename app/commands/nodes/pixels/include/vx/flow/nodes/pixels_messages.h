// The texts of the pixel helpers; they end up inside the read-failure texts
// of the image nodes.
#pragma once

#include <string_view>

namespace vx::app::flow::pixels::msg {

inline constexpr std::string_view kTooLarge = "图片过大（{}×{}）";  // width, height

}  // namespace vx::app::flow::pixels::msg
