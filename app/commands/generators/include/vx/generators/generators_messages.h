// The failure texts of the published generators, shown by the app-mode view
// unchanged; tests pin them through these names.
#pragma once

#include <string_view>

namespace vx::app::generators::msg {

inline constexpr std::string_view kBlankName = "生成器名字不能为空";
inline constexpr std::string_view kNoDatabase = "数据库不可用";

}  // namespace vx::app::generators::msg
