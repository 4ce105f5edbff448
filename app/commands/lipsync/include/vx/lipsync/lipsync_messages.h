// The texts of the LatentSync lip-sync tasks.
#pragma once

#include <string_view>

namespace vx::app::lipsync::msg {

inline constexpr std::string_view kVideoMissing = "视频文件不存在: {}";  // videoPath
inline constexpr std::string_view kAudioMissing = "音频文件不存在: {}";  // audioPath
inline constexpr std::string_view kFailed = "口型同步失败（退出码 {}），详情见 {}";  // exit number, stderr.log

}  // namespace vx::app::lipsync::msg
