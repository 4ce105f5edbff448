// The texts of the resumable download's failures that every caller shares,
// and the client's refusal of a redirect; templates take their values
// through fmt.
#pragma once

#include <string_view>

namespace vx::http_client::msg {

inline constexpr std::string_view kPartInUse = "「{}」正在被另一个下载写入";
inline constexpr std::string_view kRequestFailed = "请求 {} 失败：{}";
inline constexpr std::string_view kHttpFailed = "下载 {} 失败：HTTP {}";
inline constexpr std::string_view kOpenPartFailed = "打开断点文件 {} 失败：{}";
// The reason in kOpenPartFailed for a .part or validator that is no regular file.
inline constexpr std::string_view kNotPlainFile = "不是普通文件（可能是管道、设备或链接），删除它后可重试";
inline constexpr std::string_view kCreatePartFailed = "创建 {} 失败：{}";
inline constexpr std::string_view kReadStreamFailed = "读取 {} 的数据流失败：{}";
inline constexpr std::string_view kWriteFailed = "写入 {} 失败：{}";
inline constexpr std::string_view kNoSpace = "磁盘空间不足：写入 {} 至少还要 {} 字节，所在磁盘只剩 {} 字节可用，已停止下载";
inline constexpr std::string_view kFlushFailed = "落盘 {} 失败：{}";
inline constexpr std::string_view kRenameFailed = "重命名到 {} 失败：{}";

// The client's text (after "请求 {} 失败：") for a redirect it does not follow.
inline constexpr std::string_view kUnsafeRedirect = "重定向到不安全的地址（只允许 http 和 https）：{}";

// The client's text for a transfer that failed: what went wrong and what to
// do, then libcurl's own words in brackets ({} below).
inline constexpr std::string_view kNoHost = "找不到服务器（域名解析失败），可能没有联网：请检查网络连接或代理设置后重试（{}）";
inline constexpr std::string_view kNoConnection = "连不上服务器，可能没有联网或服务器拒绝连接：请检查网络连接、代理或镜像设置后重试（{}）";
inline constexpr std::string_view kTimedOut = "连接超时，网络太慢或服务器没有响应：请稍后重试（{}）";
inline constexpr std::string_view kTlsFailed = "安全连接（TLS）建立失败：请检查系统时间、证书或代理设置后重试（{}）";
inline constexpr std::string_view kConnectionLost = "网络连接中断：请检查网络连接后重试（{}）";
inline constexpr std::string_view kBadAddress = "地址无效或不受支持（只支持 http 和 https）：请检查地址（{}）";
inline constexpr std::string_view kTransferFailed = "网络请求失败：请检查网络连接后重试（{}）";

}  // namespace vx::http_client::msg
