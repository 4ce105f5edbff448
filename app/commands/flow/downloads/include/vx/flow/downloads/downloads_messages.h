// The user-facing texts of the model downloads and of sha256_file, in the
// order a download meets them. Templates take their values through fmt.
#pragma once

#include <string_view>

namespace vx::app::downloads::msg {

// Starting a download.
inline constexpr std::string_view kUnknownModel = "模型清单里没有「{}」";
inline constexpr std::string_view kNoSources = "模型「{}」没有可自动下载的来源{}";
inline constexpr std::string_view kManualPrefix = "：";
inline constexpr std::string_view kAlreadyRunning = "模型「{}」正在下载中";

// The task.
inline constexpr std::string_view kAllPresent = "所有文件已在位";
inline constexpr std::string_view kCancelled = "下载已取消";
inline constexpr std::string_view kCreateDirFailed = "创建目录 {} 失败：{}";
inline constexpr std::string_view kStalled = "「{}」下载中断（连接 {} 秒没有收到数据），已保留断点，可重试续传";
inline constexpr std::string_view kIncomplete = "「{}」下载不完整（{}/{} 字节），已保留断点，可重试续传";
inline constexpr std::string_view kOversized = "「{}」比清单声明的 {} 字节大（来源给出 {} 字节），已停止下载";
inline constexpr std::string_view kBeyondBound = "「{}」远大于清单估计的模型大小（上限 {} 字节，来源给出 {} 字节），已停止下载";
inline constexpr std::string_view kRecordFailed = "记录「{}」的校验结果失败：{}";
inline constexpr std::string_view kHashTaskFailed = "校验任务异常：{}";
inline constexpr std::string_view kDigestMismatch = "「{}」校验失败：期望 sha256 {}，实际 {}（文件可能损坏，请重下）";
inline constexpr std::string_view kFilesDone = "{} 个文件下载完成";

// sha256_file.
inline constexpr std::string_view kOpenFailed = "打开 {} 失败：{}";
inline constexpr std::string_view kNotRegularFile = "不是普通文件";  // the reason in kOpenFailed
inline constexpr std::string_view kReadFailed = "读取失败：{}";

}  // namespace vx::app::downloads::msg
