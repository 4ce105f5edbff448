// The texts of the reveal command, in the order a call meets them.
#pragma once

#include <string_view>

namespace vx::app::reveal::msg {

// Neither the file manager nor the default handler could be started: reason.
inline constexpr std::string_view kRevealFailed = "打开资源管理器失败: {}";

}  // namespace vx::app::reveal::msg
