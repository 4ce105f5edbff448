// The texts of the MuseTalk lip-sync tasks.
#pragma once

#include <string_view>

namespace vx::app::musetalk::msg {

inline constexpr std::string_view kVideoMissing = "视频文件不存在: {}";  // videoPath
inline constexpr std::string_view kAudioMissing = "音频文件不存在: {}";  // audioPath
inline constexpr std::string_view kBadMode = "parsing_mode 只支持 jaw / raw: {}";  // parsingMode
inline constexpr std::string_view kFailed = "MuseTalk 推理失败（退出码 {}），详情见 {}";  // exit number, stderr.log

}  // namespace vx::app::musetalk::msg
