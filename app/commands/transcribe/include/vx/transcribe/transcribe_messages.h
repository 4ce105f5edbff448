// The texts of audio extraction and transcription, as their commands fail
// with them, and the CPU gate labels they run under.
#pragma once

#include <string_view>

namespace vx::app::transcribe::msg {

inline constexpr std::string_view kClipLabel = "分离音频";
inline constexpr std::string_view kTrackLabel = "音轨提取";
inline constexpr std::string_view kTranscribeLabel = "音频转写";

inline constexpr std::string_view kVideoNotFound = "Video file not found: {0}";  // path
inline constexpr std::string_view kOutputDirFailed = "创建输出目录失败: {}";      // error text
inline constexpr std::string_view kTempDirFailed = "创建临时目录失败: {}";        // error text
inline constexpr std::string_view kFfmpegStartFailed = "启动 ffmpeg 失败（请确认 ffmpeg 在 PATH 中）: {}";
// The tests repeat this wording literally, so a change here has to be made there too; the same
// holds for the track text below.
inline constexpr std::string_view kClipFailed = "分离音频失败（片段可能无音轨）: {}";   // stderr head
inline constexpr std::string_view kTrackFailed = "提取音频失败（视频可能无音轨）: {}";  // stderr head

inline constexpr std::string_view kWorkerMissing = "transcribe worker not found: {}（请先构建 worker/transcribe-worker）";
// The placeholder takes the path of the small fallback model, even though the advice recommends
// the large one.
inline constexpr std::string_view kModelMissing =
    "transcribe model not found: {}（请下载 paraformer-zh 到 models/transcribe；推荐大模型 "
    "sherpa-onnx-paraformer-zh-2023-09-14 更准）";
inline constexpr std::string_view kPunctMissing =
    "punctuation model not found: {}（请下载 CT-Transformer 标点模型到 models/transcribe）";
inline constexpr std::string_view kAudioMissing = "Audio file not found: {}";
inline constexpr std::string_view kWorkerStartFailed = "Failed to run transcribe worker: {}";
inline constexpr std::string_view kWaitInterrupted = "interrupted";
// Filled in the order exit code, stderr, stdout: "(exit=3): stderr=boom stdout=partial". A worker
// killed by signal 9 shows exit=-9.
inline constexpr std::string_view kWorkerFailed = "Transcribe failed (exit={}): stderr={} stdout={}";
// The parser's error comes first, then the output that could not be read.
inline constexpr std::string_view kBadOutput = "Failed to parse transcribe output: {} (raw: {})";
// Used when the worker reports an error with no message, or with one that is not a string.
inline constexpr std::string_view kUnknownError = "unknown error";

}  // namespace vx::app::transcribe::msg
