// The texts of the LivePortrait animation tasks.
#pragma once

#include <string_view>

namespace vx::app::liveportrait::msg {

inline constexpr std::string_view kSourceMissing = "源图不存在: {}";  // sourcePath
inline constexpr std::string_view kDrivingMissing = "驱动视频不存在: {}";  // drivingPath
inline constexpr std::string_view kFailed = "LivePortrait 推理失败（退出码 {}），详情见 {}";  // exit number, stderr.log

}  // namespace vx::app::liveportrait::msg
