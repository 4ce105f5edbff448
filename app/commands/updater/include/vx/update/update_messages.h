// The user-facing texts of the update commands and the install at close.
#pragma once

#include <string_view>

namespace vx::app::update::msg {

inline constexpr std::string_view kNotInitialised = "更新未初始化：{}";
inline constexpr std::string_view kCheckFailed = "检查更新失败：{}";
inline constexpr std::string_view kUpToDate = "已经是最新版本";
inline constexpr std::string_view kInstallFailed = "下载/安装失败：{}";
// The reason (after kInstallFailed) when the program the last install
// restarted into still reports the version it replaced.
inline constexpr std::string_view kStillOld = "刚装好的版本 {} 启动后仍报告版本 {}，不再重复安装";
inline constexpr std::string_view kInstalling = "正在安装更新，请稍候";
inline constexpr std::string_view kCloseInstallFailed = "[updater] 退出前安装失败：{}";

}  // namespace vx::app::update::msg
