// The texts of the tool dispatcher, of the argument readers every tool arm
// shares (each names the argument key it is about), of the agent-run tools
// and of the guides.
#pragma once

#include <string_view>

namespace vx::mcp::tools::msg {

inline constexpr std::string_view kUnknownTool = "未知工具: {}";
inline constexpr std::string_view kMissingArgument = "缺少参数 {}";      // key
inline constexpr std::string_view kNotInteger = "{} 必须是整数";          // key
inline constexpr std::string_view kTooLarge = "{} 太大";                  // key
inline constexpr std::string_view kOutOfRange = "{} 超出范围";            // key
inline constexpr std::string_view kMissingTaskId = "缺少 {}";             // key
inline constexpr std::string_view kArgumentUnreadable = "{} 解析失败: {}";  // key, the reader's detail
inline constexpr std::string_view kArgumentsUnreadable = "参数解析失败: {}";  // the reader's detail

// Agent runs: submission.
inline constexpr std::string_view kSubmitted =
    "已提交。每 1–2 秒调用 vexlume_run_status(execution_id) 直到 state=done，再从 artifacts[].url 下载";
inline constexpr std::string_view kResubmitted =
    "上次运行失败/已取消，已按同一 requestId 重新提交。每 1–2 秒调用 vexlume_run_status(execution_id) 直到 state=done";
inline constexpr std::string_view kDeduplicated =
    "{}（同一 requestId 已提交过，未重复建任务；确实要再跑一次请换 requestId）";  // the earlier message
inline constexpr std::string_view kEarlierSubmitted = "已提交";
inline constexpr std::string_view kRequestIdTooLong =
    "requestId 太长（上限 {} 字符）：换一个短一点的稳定标识，比如任务名+日期";  // the limit
inline constexpr std::string_view kGraphInvalid = "图校验未通过：{}";  // the error messages joined
inline constexpr std::string_view kIssueJoin = "；";
inline constexpr std::string_view kLaneFullHint = "{}建议稍后重试；已有任务用 vexlume_run_status 收完再提";  // the queue's text
inline constexpr std::string_view kRunLabel = "MCP · {}";  // the agent's label
inline constexpr std::string_view kDefaultRunLabel = "MCP 运行";
inline constexpr std::string_view kUnknownTemplate =
    "没有模板「{}」，可用：{}（完整清单见 vexlume_list_templates）";  // id, every template id
inline constexpr std::string_view kTemplateNoNode = "模板「{}」里没有节点「{}」，可用：{}";  // template, node, node ids
inline constexpr std::string_view kParamsNotObject = "params.{} 必须是对象";  // node id
inline constexpr std::string_view kListJoin = "、";
inline constexpr std::string_view kRemoteUserRun =
    "远端调用只能取消智能体提交的运行：{} 是本机用户的运行";  // execution id

// Resources: the background start replies.
inline constexpr std::string_view kDownloadStarted =
    "后台下载中；轮询 vexlume_list_models 看该模型是否 ready。下载进度事件不通过 MCP 推送。";
inline constexpr std::string_view kInstallStarted =
    "后台安装中；装完用 vexlume_list_plugins 确认。安装进度事件不通过 MCP 推送。";

// Media jobs.
inline constexpr std::string_view kAudioMissing = "音频文件不存在: {}";  // the path as sent
inline constexpr std::string_view kVideoMissing = "视频文件不存在: {}";  // the path as sent
inline constexpr std::string_view kTranscribing = "识别中…";
inline constexpr std::string_view kExtractingAudio = "抽取音轨中…";
inline constexpr std::string_view kMakingProxy = "生成预览代理…";
inline constexpr std::string_view kMediaDone = "完成";
inline constexpr std::string_view kMediaFailed = "失败";
inline constexpr std::string_view kMediaSubmitted =
    "已提交。每 1–2 秒调用 vexlume_media_status(taskId) 直到 state=done 或 failed";
inline constexpr std::string_view kMediaUnknown =
    "查不到这个任务：媒体任务是内存态，服务重启过就会丢。产物文件仍在，重新提交即可。";

// Probe, frame analysis and inline files.
inline constexpr std::string_view kProbeThreadFailed = "探测线程失败: {}";    // the failure's text
inline constexpr std::string_view kAnalyzeThreadFailed = "分析线程失败: {}";  // the failure's text
inline constexpr std::string_view kInlineEmpty = "content_base64 解出来是空的";
inline constexpr std::string_view kInlineTooLarge = "文件 {:.1f} MB 超过内联上限 6 MB：改用 HTTP POST /files";  // MiB
inline constexpr std::string_view kMaskTooLarge = "蒙版超过 8 MB";

// Settings.
inline constexpr std::string_view kNoLlmSetting = "至少给 api_key / model / base_url 之一";

// Timeline export.
inline constexpr std::string_view kNoClips = "clips 不能为空";
inline constexpr std::string_view kNoExportTask = "找不到导出任务 {}（导出任务表只在内存里，重启后查不到）";  // the id

// Guides.
inline constexpr std::string_view kUnknownGuide = "没有主题「{}」，可用：{}";  // the topic, the topics

// Agent runs: status.
inline constexpr std::string_view kRunDone = "完成";
inline constexpr std::string_view kRunFailed = "运行失败";
inline constexpr std::string_view kRunCancelled = "已取消";
inline constexpr std::string_view kFailedToStart = "提交失败，看图校验或模型是否就绪";
inline constexpr std::string_view kQueuedAhead = "排队中，前面还有 {} 个任务";  // runs ahead
inline constexpr std::string_view kInterrupted = "已中断，请重新提交";
inline constexpr std::string_view kInterruptedError =
    "服务重启或崩溃，这次运行已中断，产物可能不完整：请换新 execution_id 重新提交";
inline constexpr std::string_view kProgressRunning = "正在跑 {}（{}/{}）";   // node label, its place, node count
inline constexpr std::string_view kProgressDone = "已完成 {}/{} 个节点";     // finished nodes, node count

}  // namespace vx::mcp::tools::msg
