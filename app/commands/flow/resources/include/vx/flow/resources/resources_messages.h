// The texts of the run resources, in the order a reader meets them: the CPU
// gate, the GPU gate and the nvidia-smi queries, then the hardware monitor, the
// VRAM budget and the memory checks. Tests pin these templates, not copies.
#pragma once

#include <string_view>

namespace vx::app::msg {

// The CPU gate.
// {label} {running_max} {admitted_max} {note} (label again before the last clause)
inline constexpr std::string_view kTooMany =
    "{0}的任务过多（同时最多 {1} 个在跑、{2} 个在跑或排队）。{3}{0}请等前面的完成再提交。";
// {labels}
inline constexpr std::string_view kRunningNote = "当前在跑：{}。";
// {label} {seconds} {labels}
inline constexpr std::string_view kCpuTimedOut = "{}排队超过 {} 秒仍未轮到（现在在跑：{}），请稍后重试";
// {label}
inline constexpr std::string_view kCpuClosed = "{}闸门已关闭";
// A job cancelled while it queued: {label}
inline constexpr std::string_view kCpuStopped = "{}已取消排队";

// The GPU gate.
inline constexpr std::string_view kGpuLogTarget = "vexlume::flow::gpu";
// Named when the permit is taken but its holder has not written a label yet.
inline constexpr std::string_view kUnknownHolder = "另一个 GPU 会话";
// {holder} {label}
inline constexpr std::string_view kWaiting = "[flow] GPU 被 {} 占用，等它退出后再启动 {}";
// {holder} {seconds} {label}
inline constexpr std::string_view kGpuTimedOut =
    "GPU 仍被 {} 占用（已等 {} 秒），没有启动 {}。到「服务」面板停止它，或结束残留的 vexlume-*-worker.exe 后重试。";
inline constexpr std::string_view kGpuClosed = "GPU 闸门已关闭";
// A waiter whose job was cancelled while it queued: {label}
inline constexpr std::string_view kGpuStopped = "已取消：{} 没有等到 GPU";

// The hardware monitor and the memory checks.
inline constexpr std::string_view kHardwareLogTarget = "vexlume::flow::hardware";
// {gb}
inline constexpr std::string_view kBudgetTooSmall = "显存预算 {}GB 太小：低于 4GB 连激活都放不下，运行时会直接 OOM";
// {gb} {ceiling} {name} {total}
inline constexpr std::string_view kBudgetAboveCeiling =
    "显存预算 {}GB 超过本机安全上限 {}GB（{} 共 {}GB，需为激活/系统留 4GB）。超过上限会让模型全量常驻、把显存打满导致驱动复位。";
inline constexpr std::string_view kNoGpuName = "未识别到显卡";

// The worker-job title: {worker}
inline constexpr std::string_view kWorkerTitle = "{} 模型";
// {gpu} {used} {total} {free} {title} {need+margin} {need} {margin}
inline constexpr std::string_view kShortfallLine1 =
    "显存不足，已拒绝启动：{} 已用 {:.1f}/{:.1f}GB（空闲 {:.1f}GB），而「{}」需要约 {:.1f}GB（权重 {:.1f}GB + 运行时 {:.0f}GB）。";
inline constexpr std::string_view kShortfallLine2 =
    "如果此刻没有别的程序在用显卡，多半是上一次运行留下的 worker 没退干净：到「服务」面板点「全部停止」，或在任务管理器里结束 vexlume-*-worker.exe 后重试。";

}  // namespace vx::app::msg
