// The message texts of the video tools, in the order a reader meets them:
// shared input and process texts first, then each tool's own. Every command
// of the video tools (both halves) takes its texts from here; they
// are fmt templates ("{0}", "{0:.2f}").
#pragma once

#include <string_view>

namespace vx::app::video::msg {

// ---- inputs and processes (all tools) ----
inline constexpr std::string_view kVideoMissing = "视频文件不存在: {0}";
inline constexpr std::string_view kFileMissing = "文件不存在: {0}";
inline constexpr std::string_view kAudioMissing = "音频文件不存在: {0}";
inline constexpr std::string_view kPartMissing = "片段文件不存在: {0}";
inline constexpr std::string_view kNotLocalFile = "只支持本地文件，不支持网址或协议: {0}";
inline constexpr std::string_view kNotRegularFile = "不是普通文件: {0}";
inline constexpr std::string_view kBadPathChar = "路径含有控制字符: {0}";
inline constexpr std::string_view kStartFailed = "启动 ffmpeg 失败（请确认 ffmpeg 在 PATH 中）: {0}";
inline constexpr std::string_view kTimedOut = "ffmpeg 运行超时，已停止: {0}";
inline constexpr std::string_view kCancelled = "已取消";
inline constexpr std::string_view kOutputFailed = "写入输出文件失败: {0}";
// The cause of an output that did not check out, inside a tool's failure text
// (a failed write: vx/ffmpeg/ffmpeg_messages.h).
inline constexpr std::string_view kOutputUnreadable = "生成的文件无法读取（{0}）";
inline constexpr std::string_view kOutputNoVideo = "生成的文件没有画面";
inline constexpr std::string_view kOutputNoAudio = "生成的文件没有声音";

// ---- media probing ----
inline constexpr std::string_view kProbeFailed = "无法读取媒体文件: {0}（{1}）";
inline constexpr std::string_view kProbeNoStreams = "没有找到音视频流";
inline constexpr std::string_view kProbeNoPictureSize = "读不出画面尺寸，文件可能不完整";
inline constexpr std::string_view kDurationUnparsable = "无法解析视频时长: {0}";
inline constexpr std::string_view kDurationPartBad = "时长解析失败: {0}";
inline constexpr std::string_view kDurationOdd = "视频时长异常: {0}s";
inline constexpr std::string_view kNoDurationLine = "无法解析视频时长（ffmpeg 输出中无 Duration 行）";

// ---- frame analysis and cover frames ----
inline constexpr std::string_view kGrabFailed = "ffmpeg 截帧失败: {0}";
inline constexpr std::string_view kNoFrameAt = "无法从 {0:.2f}s 截取画面（可能超出视频时长）";
inline constexpr std::string_view kCoverDirFailed = "创建封面缓存目录失败: {0}";
inline constexpr std::string_view kCoverFailed = "截取封面失败: {0}";
inline constexpr std::string_view kCoverNoImage = "截取封面失败：未生成图片";

// ---- preview proxies ----
inline constexpr std::string_view kProxyLabel = "预览转码";
inline constexpr std::string_view kProxyDirFailed = "创建代理缓存目录失败: {0}";
inline constexpr std::string_view kProxyFailed = "生成预览代理失败: {0}";

// ---- concatenation ----
inline constexpr std::string_view kConcatNeedsOne = "至少需要 1 个片段";
inline constexpr std::string_view kConcatFailed = "ffmpeg concat 失败: {0}";

// ---- concatenation with transitions ----
inline constexpr std::string_view kXfadeNeedsTwo = "转场拼接至少需要 2 个片段";
inline constexpr std::string_view kXfadeCountMismatch = "转场数量与片段数不匹配";
inline constexpr std::string_view kXfadeClipTooShort =
    "片段 {0} 太短（{1:.3f}s），放不下至少 0.1s 的转场，请加长片段或去掉相邻转场";
inline constexpr std::string_view kXfadeFailed = "转场拼接失败: {0}";

// ---- muxing and black clips ----
inline constexpr std::string_view kMuxFailed = "ffmpeg mux 失败: {0}";
inline constexpr std::string_view kBlackFailed = "生成黑屏片段失败: {0}";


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
