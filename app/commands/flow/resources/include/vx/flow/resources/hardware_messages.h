// The texts of the hardware monitor, the VRAM budget and the memory checks,
// in the order a reader meets them.
#pragma once

#include <string_view>

namespace vx::app::hw_msg {

inline constexpr std::string_view kLogTarget = "vexlume::flow::hardware";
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

}  // namespace vx::app::hw_msg
