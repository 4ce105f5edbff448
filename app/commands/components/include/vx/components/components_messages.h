// The failure texts of the saved components; tests pin them through these names.
#pragma once

#include <string_view>

namespace vx::app::components::msg {

inline constexpr std::string_view kNoComponent = "组件不存在";

}  // namespace vx::app::components::msg
