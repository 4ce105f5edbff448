// The texts of the CPU gate.
#pragma once

#include <string_view>

namespace vx::app::cpu_msg {

// {label} {running_max} {admitted_max} {note} (label again before the last clause)
inline constexpr std::string_view kTooMany =
    "{0}的任务过多（同时最多 {1} 个在跑、{2} 个在跑或排队）。{3}{0}请等前面的完成再提交。";
// {labels}
inline constexpr std::string_view kRunningNote = "当前在跑：{}。";
// {label} {seconds} {labels}
inline constexpr std::string_view kTimedOut = "{}排队超过 {} 秒仍未轮到（现在在跑：{}），请稍后重试";
// {label}
inline constexpr std::string_view kClosed = "{}闸门已关闭";
// A job cancelled while it queued: {label}
inline constexpr std::string_view kStopped = "{}已取消排队";

}  // namespace vx::app::cpu_msg
