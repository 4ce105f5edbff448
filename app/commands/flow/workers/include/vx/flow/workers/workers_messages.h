// The texts of the worker code (node runner and dispatch, one-shot processes,
// worker sessions, session control) and of the services commands, in the order a
// reader meets them. The user sees them as node errors, replies and log lines;
// tests pin them through these names.
#pragma once

#include <string_view>

namespace vx::app::flow::msg {

// Node runner
inline constexpr std::string_view kLogDirFailed = "创建日志目录失败: {}";
inline constexpr std::string_view kLogFileFailed = "创建日志文件失败: {}";
inline constexpr std::string_view kArtifactDirFailed = "创建产物目录失败: {}";
inline constexpr std::string_view kWorkDirFailed = "创建工作目录失败: {}";

// Node dispatch
inline constexpr std::string_view kNodeNotAvailable = "{} is not available in this build yet";  // node-type key
inline constexpr std::string_view kNodeAborted = "节点 {} 异常结束";                  // node-type key
inline constexpr std::string_view kLoaderNoFile = "「{}」节点还没选择{}文件";         // title, noun
inline constexpr std::string_view kLoaderMissing = "{}文件不存在：{}";                // noun, path
inline constexpr std::string_view kCardModelUnsupported = "「{}」不支持模型 `{}`";     // title, model
inline constexpr std::string_view kCardNoFamily = "「{}」缺少可用的模型选择";          // title
inline constexpr std::string_view kUnsupportedCapability = "暂不支持的能力：{}";      // capability
inline constexpr std::string_view kPluginNoOutput = "插件「{}」的 {} 没有产出任何结果";  // worker, capability
inline constexpr std::string_view kMissingInput = "缺少必填输入「{}」";               // key

// One-shot worker processes
inline constexpr std::string_view kOneshotStartFailed = "启动 {} worker 失败: {}";  // worker, reason
inline constexpr std::string_view kOneshotWaitFailed = "等待 {} worker 失败: {}";   // worker, reason
inline constexpr std::string_view kCancelled = "{} 已取消";                          // worker
inline constexpr std::string_view kExitCode = "{} 退出码 {}{}";                      // worker, Some(n)/None, log tail

// Worker sessions
inline constexpr std::string_view kSessionStartFailed = "启动 {} worker 失败: {}（{}）";  // worker, reason, program
inline constexpr std::string_view kJobAssignFailed = "[flow] {}（PID {}）未能绑进 Job Object，宿主异常退出时可能残留";
inline constexpr std::string_view kWriteFailed = "写入 {} worker 失败: {}";        // worker, reason
inline constexpr std::string_view kWorkerError = "{} worker 报错: {}{}";           // worker, message, log tail
inline constexpr std::string_view kUnknownError = "未知错误";
inline constexpr std::string_view kNoOutput = "{} worker 未返回产物{}";             // worker, log tail
inline constexpr std::string_view kLineTooLong = "{} worker 输出的一行超过 {} MiB，已结束该进程{}";  // worker, MiB, log tail
inline constexpr std::string_view kShutdownLine = R"({"cmd":"shutdown"})";
// Log lines (not shown to the user as errors)
inline constexpr std::string_view kStrayLine = "[flow] {} worker 在关闭时输出: {}";       // worker, line
inline constexpr std::string_view kShutdownKilled = "[flow] {} worker {} 秒内没有退出，已结束进程组";  // worker, seconds
inline constexpr std::string_view kOutOfStep = "[flow] {} worker 的任务被中止，结束该进程，下个任务重新启动";  // worker
inline constexpr std::string_view kSessionChanged = "[flow] {} worker 的 init 或环境变量变了，重启该会话";  // worker

// Services commands
inline constexpr std::string_view kLogTarget = "vexlume::flow::services";
// {worker}
inline constexpr std::string_view kAlreadyGone = "{} 会话已经退出了";
// {worker} {pid}
inline constexpr std::string_view kStopped = "已结束 {}（PID {}）";
// {worker}
inline constexpr std::string_view kStoppedNoProcess = "{} 会话已退出（没有活着的进程）";
inline constexpr std::string_view kRefusePidZero = "拒绝结束 PID 0";
// {pid}
inline constexpr std::string_view kRefusePid =
    "拒绝结束 PID {}：它既不是宿主登记的 worker，也不在 GPU 计算进程里。用 vexlume_list_services "
    "可以看到当前可停的进程；确实要结束别的程序，请在本机任务管理器里操作。";
// {pid}
inline constexpr std::string_view kKilled = "已结束 PID {}";

}  // namespace vx::app::flow::msg
