// The texts of the application shell's start-up and housekeeping, in the
// order a start meets them. Tests that pin a text refer to these constants.
#pragma once

#include <string_view>

namespace vx::app::msg {

// The answer to --help (product name, version).
inline constexpr std::string_view kUsage =
    "{} {}\n"
    "Usage: vexlume [--headless]\n"
    "       vexlume --help | --version\n"
    "\n"
    "Opens the studio's window. With --headless no window opens: the address of\n"
    "the studio's page is printed for a browser (it opens the studio once; while\n"
    "it runs, a second `vexlume --headless` prints a fresh one). Both modes print\n"
    "the MCP endpoint for agents.\n"
    "\n"
    "Environment:\n"
    "  VEXLUME_HOME                the data home (models, workers, plugins, outputs);\n"
    "                              without it the folder chosen in 设置, else\n"
    "                              ${{XDG_DATA_HOME:-~/.local/share}}/vexlume\n"
    "  VEXLUME_LOG                 log filter of target=level directives\n"
    "                              (vexlume::mcp=trace,error)\n"
    "  VEXLUME_MCP_PORT            the MCP server's port, over the one set in 设置\n"
    "                              (else the first free one of 38300-38307);\n"
    "                              0 picks any free port\n"
    "  VEXLUME_THREADS=N           compute threads of the engines and their workers;\n"
    "                              without it the CPUs the program may use\n"
    "  VEXLUME_HOLD_STDIN=1        end when standard input closes\n"
    "  VEXLUME_SOFTWARE_RENDERING=1  draw the window without the GPU\n"
    "  XDG_STATE_HOME, XDG_CONFIG_HOME, XDG_RUNTIME_DIR\n"
    "                              where the log, the secret key and the\n"
    "                              instance lock go\n";

// Start-up: single instance.
inline constexpr std::string_view kAlreadyRunning = "已有 Vexlume 实例在运行，本进程退出。";

// Start-up: the descriptor limit (soft limit now, before, hard limit, the servers' cap),
// and why it could not be raised.
inline constexpr std::string_view kFdLimit = "open-file limit {} (was {}, hard {}): each server holds at most {} connections";
inline constexpr std::string_view kFdLimitKept = "open-file limit not raised: {}";

// Start-up: the kernel.
inline constexpr std::string_view kKernelFailed = "Failed to initialize kernel: {}";
inline constexpr std::string_view kPluginsRegistered = "All plugins registered successfully ({} total)";

// Start-up: workers left over from an earlier run.
inline constexpr std::string_view kStaleWorkerKilled = "[guard] 清理残留 worker：{}（PID {}）";  // name, pid
inline constexpr std::string_view kStaleWorkersAtStart = "[guard] 启动清理残留 worker {} 个";

// Housekeeping.
inline constexpr std::string_view kTmpRunsPurged = "[flow] 清理临时运行 {} 个";
inline constexpr std::string_view kTempFilesPurged = "清理中断写入留下的临时文件 {} 个";
inline constexpr std::string_view kUploadsPurged = "[mcp] 清理过期上传 {} 个（>{} 小时且未被工作流引用）";

// WAV normalisation.
inline constexpr std::string_view kAudioMissing = "音频文件不存在: {}";
inline constexpr std::string_view kFfmpegStartFailed = "启动 ffmpeg 失败（请确认 ffmpeg 在 PATH 中）: {}";
inline constexpr std::string_view kAudioConvertFailed = "ffmpeg 转换音频失败: {}";
inline constexpr std::string_view kAudioConvertTimedOut = "超过 {} 秒仍未完成";  // inside kAudioConvertFailed
// Why a converted file was not kept, inside kAudioConvertFailed (a failed
// write: vx/ffmpeg/ffmpeg_messages.h).
inline constexpr std::string_view kAudioNotWav = "生成的文件不是 WAV 音频";

// Text files: a read whose bytes are not UTF-8.
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
// Text files: a read of anything but a regular file, or of one past the cap (MiB).
inline constexpr std::string_view kNotPlainFile = "不是普通文件，无法作为文本读取: {}";
inline constexpr std::string_view kTextFileTooLarge = "文件超过 {} MiB，无法作为文本读取: {}";

}  // namespace vx::app::msg
