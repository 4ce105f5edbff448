// The texts of the CosyVoice3 speech tasks and batches.
#pragma once

#include <string_view>

namespace vx::app::cosyvoice3::msg {

inline constexpr std::string_view kWorkerMissing =
    "未找到 cosyvoice3 worker: {}（请先构建 worker/cosyvoice3-worker）";  // worker path
inline constexpr std::string_view kNoTexts = "分段文本为空";
inline constexpr std::string_view kTooManyTexts = "分段过多（{} 段），最多 60 段";  // texts left
inline constexpr std::string_view kWriteFailed = "写入 worker 失败: {}";  // the system's text
inline constexpr std::string_view kBatchFailed = "批量 TTS 失败（第 {} 段）: {}";  // segment number, reply text
inline constexpr std::string_view kIncomplete = "worker 未完成全部段落（{}/{}）";  // finished, texts
inline constexpr std::string_view kProbeFailed = "探测分段时长失败: {}";  // the probe's text
inline constexpr std::string_view kFfmpegStartFailed = "启动 ffmpeg 失败（请确认 ffmpeg 在 PATH 中）: {}";
inline constexpr std::string_view kJoinFailed = "拼接配音失败: {}";  // ffmpeg's stderr

}  // namespace vx::app::cosyvoice3::msg
