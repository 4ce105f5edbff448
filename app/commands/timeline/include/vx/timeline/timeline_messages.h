// The texts of the timeline export, in the order an export meets them: the
// task, the pipeline's progress and failures, the parts cache, the cover.
#pragma once

#include <string_view>

namespace vx::app::timeline::msg {

// ---- export tasks ----
inline constexpr std::string_view kCpuLabel = "成片导出";
inline constexpr std::string_view kQueued = "已排队";
inline constexpr std::string_view kDone = "完成";
inline constexpr std::string_view kCancelled = "已取消";
inline constexpr std::string_view kJobEndedAbnormally = "渲染线程异常: {}";

// ---- pipeline ----
inline constexpr std::string_view kNoClips = "时间线没有视频片段";
inline constexpr std::string_view kPreparing = "准备渲染 {} 个片段";
inline constexpr std::string_view kGap = "空隙补黑帧 {}s…";
inline constexpr std::string_view kClip = "视频片段 {}/{}：{}";
inline constexpr std::string_view kClipNoVideo = "片段 {} 没有视频文件";
inline constexpr std::string_view kClipEncoding = "统一编码片段 {}/{}：{}";
inline constexpr std::string_view kClipReused = "复用已渲染片段 {}/{}：{}";
inline constexpr std::string_view kJoining = "拼接片段…";
inline constexpr std::string_view kJoinReused = "复用已拼接的片段（断点续渲）…";
inline constexpr std::string_view kTail = "片尾补黑 {}s…";
inline constexpr std::string_view kOverlay = "统一编码叠加片段 {}/{}";
inline constexpr std::string_view kFinal = "合成叠加画面 + 混音 BGM/配音 + 烧录字幕…";
inline constexpr std::string_view kFinalReused = "合成叠加画面 + 混音 BGM/配音 + 烧录字幕…（断点续渲复用 {} 个中间产物）";

// ---- parts cache ----
inline constexpr std::string_view kDiskFull =
    "磁盘空间不足：输出目录还剩 {}，本次预计需要 {}。请清理磁盘或换一个输出位置后重试。";
inline constexpr std::string_view kPublishFailed = "导出成片失败（写文件）: {}";

// ---- cover picture (logged only: a cover failure never fails the export) ----
inline constexpr std::string_view kCoverStartFailed = "启动 ffmpeg 失败: {}";
inline constexpr std::string_view kCoverFailed = "截取封面失败: {}";
inline constexpr std::string_view kCoverBadPath = "成片路径异常";

}  // namespace vx::app::timeline::msg
