// The texts of the application shell's start-up and housekeeping, in the
// order a start meets them. Tests that pin a text refer to these constants.
#pragma once

#include <string_view>

namespace vx::app::msg {

// Start-up: single instance.
inline constexpr std::string_view kAlreadyRunning = "已有 Vexlume 实例在运行，本进程退出。";

// Start-up: the kernel.
inline constexpr std::string_view kKernelFailed = "Failed to initialize kernel: {}";
inline constexpr std::string_view kPluginsRegistered = "All plugins registered successfully ({} total)";

// Start-up: workers left over from an earlier run.
inline constexpr std::string_view kStaleWorkerKilled = "[guard] 清理残留 worker：{}（PID {}）";  // name, pid
inline constexpr std::string_view kStaleWorkersAtStart = "[guard] 启动清理残留 worker {} 个";

// Housekeeping.
inline constexpr std::string_view kTmpRunsPurged = "[flow] 清理临时运行 {} 个";
inline constexpr std::string_view kUploadsPurged = "[mcp] 清理过期上传 {} 个（>{} 小时且未被工作流引用）";

// WAV normalisation.
inline constexpr std::string_view kAudioMissing = "音频文件不存在: {}";
inline constexpr std::string_view kFfmpegStartFailed = "启动 ffmpeg 失败（请确认 ffmpeg 在 PATH 中）: {}";
inline constexpr std::string_view kAudioConvertFailed = "ffmpeg 转换音频失败: {}";
inline constexpr std::string_view kAudioConvertTimedOut = "超过 {} 秒仍未完成";  // inside kAudioConvertFailed

// Text files: a read whose bytes are not UTF-8.
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

}  // namespace vx::app::msg
