// The texts of the worker task frame, which the feature's task record shows.
#pragma once

#include <string_view>

namespace vx::app::worker_task::msg {

inline constexpr std::string_view kStartFailed = "启动 {} 失败: {}";  // the program's label, the system's error text

}  // namespace vx::app::worker_task::msg
