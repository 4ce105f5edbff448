// Texts of a run session and of run inspection, in the order a run meets them.
#pragma once

#include <string_view>

namespace vx::app::msg {

inline constexpr std::string_view kDefaultLabel = "未命名工作流";
// The execution id names the run folder; these refuse one that cannot.
inline constexpr std::string_view kBadExecutionId =
    "任务号不能用作文件夹名：不能为空、不能是“.”或“..”，也不能含“/”“\\”“:”或控制字符。本次未提交";
inline constexpr const char* kExecutionIdBusy = "任务号 {} 已在排队或运行中，本次未提交";
// The queue's refusal text, the execution id.
inline constexpr const char* kNotSubmitted = "{}本次未提交（任务号 {} 未创建）";
inline constexpr std::string_view kQueueTimeout =
    "排队超时：等待超过 60 分钟仍未轮到，已取消。需要再跑请重新提交";
// A result.json that is not valid UTF-8.
inline constexpr std::string_view kResultNotUtf8 = "stream did not contain valid UTF-8";

}  // namespace vx::app::msg
