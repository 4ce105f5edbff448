// The replies and refusals of the services commands, in the order a reader
// meets them.
#pragma once

#include <string_view>

namespace vx::app::svc_msg {

inline constexpr std::string_view kLogTarget = "vexlume::flow::services";
// {worker}
inline constexpr std::string_view kAlreadyGone = "{} 会话已经退出了";
// {worker} {pid}
inline constexpr std::string_view kStopped = "已结束 {}（PID {}）";
// {worker}
inline constexpr std::string_view kStoppedNoProcess = "{} 会话已退出（没有活着的进程）";
inline constexpr std::string_view kRefusePidZero = "拒绝结束 PID 0";
// {pid}
inline constexpr std::string_view kRefusePid =
    "拒绝结束 PID {}：它既不是宿主登记的 worker，也不在 GPU 计算进程里。用 vexlume_list_services "
    "可以看到当前可停的进程；确实要结束别的程序，请在本机任务管理器里操作。";
// {pid}
inline constexpr std::string_view kKilled = "已结束 PID {}";

}  // namespace vx::app::svc_msg
