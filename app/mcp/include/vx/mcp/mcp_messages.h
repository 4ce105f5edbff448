// The MCP server's texts: log lines, refusals and answers.
#pragma once

#include "vx/catalog/path_params.h"

#include <string_view>

namespace vx::mcp::msg {

inline constexpr std::string_view kLog = "vexlume::mcp";
inline constexpr std::string_view kNotBase64 = "第 {} 个字符不是 base64";  // 1-based position
inline constexpr std::string_view kRefused = "[mcp] 拒绝 {}：不在 VEXLUME_MCP_ALLOW 内";  // peer
inline constexpr std::string_view kRemoteExport =
    "远端调用只能把工作流包导出到输出目录 {}（导出后可用 GET /output/<文件名> 取回）；本机界面不受此限制。";
inline constexpr std::string_view kLiveInstance = "已有 Vexlume 实例在运行，本进程退出。";
inline constexpr std::string_view kEphemeral = "[mcp] listening on http://{}:{}/mcp (ephemeral)";  // host, port
inline constexpr std::string_view kNoPort = "[mcp] 没有可用端口（{}..+8），MCP 端点未启动";  // base port
inline constexpr std::string_view kListening = "[mcp] listening on http://{}:{}/mcp";  // host, port
inline constexpr std::string_view kOpenToLan =
    "[mcp] 已开放到非回环地址：局域网用 http://{}:{}/mcp；请确认防火墙放行 {}，并用 VEXLUME_MCP_ALLOW 限定可信网段";
inline constexpr std::string_view kLanUnknown = "<本机局域网 IP>";
inline constexpr std::string_view kListenFailed = "[mcp] 监听失败: {}";
inline constexpr std::string_view kDiscoveryWriteFailed = "[mcp] 写入发现文件 {} 失败: {}";  // path, reason
// Printed by --headless after the UI line: the endpoint and the discovery file.
inline constexpr std::string_view kHeadlessEndpoint = "MCP: {}";
inline constexpr std::string_view kHeadlessDiscovery = "MCP discovery: {}";

// Fixed answers.
inline constexpr std::string_view kForbidden = R"({"error":"forbidden"})";
inline constexpr std::string_view kUnauthorized = R"({"error":"unauthorized"})";
inline constexpr std::string_view kNotFound = R"({"error":"not found"})";
inline constexpr std::string_view kUseGetPost = R"({"error":"use GET/POST"})";
inline constexpr std::string_view kUseGet = R"({"error":"use GET"})";
inline constexpr std::string_view kUsePost = R"({"error":"use POST"})";
inline constexpr std::string_view kBusy = R"({"error":"busy"})";
inline constexpr std::string_view kBadRequest = R"({"error":"bad request"})";
inline constexpr std::string_view kBodyTooLarge = R"({"error":"request body too large"})";

// The download routes.
inline constexpr std::string_view kBadPath = R"({"error":"bad path"})";
inline constexpr std::string_view kNoArtifacts = R"({"error":"no artifacts"})";
inline constexpr std::string_view kBadUploadName = "文件名不合法";
inline constexpr std::string_view kNoUploadsYet = "还没有上传过素材";
inline constexpr std::string_view kNoSuchFile = "文件不存在";

// The upload route.
inline constexpr std::string_view kUploadExtension =
    "扩展名不在白名单（png jpg jpeg webp gif mp4 mov webm wav mp3 flac m4a）";
inline constexpr std::string_view kUploadNoLength = "缺少 Content-Length（不支持 chunked）";
inline constexpr std::string_view kUploadLengthMismatch = "请求体长度对不上";
inline constexpr std::string_view kUploadTooLarge = "文件超过上传上限 {} MB";  // the limit in MiB
inline constexpr std::string_view kUploadBusy = "上传通道繁忙，请重试";
inline constexpr std::string_view kUploadDirFailed = "创建上传目录失败：{}";   // the system's text
inline constexpr std::string_view kUploadCreateFailed = "写入失败：{}";        // the system's text
inline constexpr std::string_view kUploadReadFailed = "读取请求体失败：{}";   // the system's text
inline constexpr std::string_view kUploadCut = "连接在传完之前断了";
// The size, the seconds it is given, the rate that needs (each size "… KB" or "… MB").
inline constexpr std::string_view kUploadTooSlow =
    "上传太慢：{} 的文件须在 {} 秒内传完，至少需要每秒 {}；请换更快的网络，或把文件分小后再传";

// JSON-RPC.
inline constexpr std::string_view kParseError = "parse error: {}";  // the reader's description
inline constexpr std::string_view kUnknownMethod = "未知方法: {}";
inline constexpr std::string_view kClientInitialized = "[mcp] client initialized";

// The argument check: tool, the undeclared keys, the declared ones (or kNoArguments).
inline constexpr std::string_view kUnknownArguments = "{} 不认参数「{}」；可用参数：{}";
inline constexpr std::string_view kNoArguments = "无";

// The call audit.
inline constexpr std::string_view kUnnamedTool = "(未命名)";
inline constexpr std::string_view kCallFailed = "[mcp] {} 失败 {}ms：{}";  // tool, ms, error
inline constexpr std::string_view kCallOk = "[mcp] {} ok {}ms";           // tool, ms

// The remote-caller policy.
inline constexpr std::string_view kRemoteAdmin =
    "远端调用不能使用 {}：这个工具会改动本机，需在本机设置 VEXLUME_MCP_REMOTE_ADMIN=1";
inline constexpr std::string_view kRemotePath = catalog::kRemotePath;  // also the node runner's
inline constexpr std::string_view kRemoteOverwrite = catalog::kRemoteOverwrite;  // the node runner's
inline constexpr std::string_view kRemoteExportExists =
    "远端调用不会覆盖已有的文件 {}：请换一个文件名再导出；本机界面不受此限制。";  // the target

}  // namespace vx::mcp::msg
