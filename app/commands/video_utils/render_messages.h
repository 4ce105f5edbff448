// Message texts of the clip transcoding and the final render (overlays,
// subtitles, audio mix), in the order a reader meets them. The shared input
// and process texts (missing video, start failure, cancel, time-out) are in
// messages.h.
#pragma once

#include <string_view>

namespace vx::app::video::msg {

// ---- clip transcoding ----
inline constexpr std::string_view kTranscodeFailed = "视频转码失败: {0}";

// ---- final render ----
inline constexpr std::string_view kRenderVideoMissing = "成片文件不存在: {0}";
inline constexpr std::string_view kRenderCopyFailed = "成片复制失败";
inline constexpr std::string_view kOverlayMissing = "叠加片段文件不存在: {0}";
inline constexpr std::string_view kSubtitleWriteFailed = "写字幕临时文件失败: {0}";
inline constexpr std::string_view kTrackMissing = "BGM 文件不存在: {0}";
inline constexpr std::string_view kRenderFailed = "成片定稿失败: {0}";

}  // namespace vx::app::video::msg
