// The texts of the GPU gate and of the nvidia-smi queries, in the order a
// reader meets them. Tests pin these templates, not copies of them.
#pragma once

#include <string_view>

namespace vx::app::gpu_msg {

inline constexpr std::string_view kLogTarget = "vexlume::flow::gpu";
// Named when the permit is taken but its holder has not written a label yet.
inline constexpr std::string_view kUnknownHolder = "另一个 GPU 会话";
// {holder} {label}
inline constexpr std::string_view kWaiting = "[flow] GPU 被 {} 占用，等它退出后再启动 {}";
// {holder} {seconds} {label}
inline constexpr std::string_view kTimedOut =
    "GPU 仍被 {} 占用（已等 {} 秒），没有启动 {}。到「服务」面板停止它，或结束残留的 vexlume-*-worker.exe 后重试。";
inline constexpr std::string_view kClosed = "GPU 闸门已关闭";
// A waiter whose job was cancelled while it queued: {label}
inline constexpr std::string_view kStopped = "已取消：{} 没有等到 GPU";

}  // namespace vx::app::gpu_msg
