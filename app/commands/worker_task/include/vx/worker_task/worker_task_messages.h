// The texts of the worker task frame, which the feature's task record shows.
#pragma once

#include <string_view>

namespace vx::app::worker_task::msg {

inline constexpr std::string_view kStartFailed = "启动 {} 失败: {}";  // the program's label, the system's error text
inline constexpr std::string_view kNoResult = "worker 未返回有效结果，详情见 {}";  // stderr.log
inline constexpr std::string_view kWorkDirFailed = "创建工作目录失败: {}";  // the system's error text
inline constexpr std::string_view kEmptyText = "合成文本不能为空";
inline constexpr std::string_view kWorkerInternal = "worker 内部错误";  // an error reply without a message
inline constexpr std::string_view kReferenceMissing = "参考音频不存在: {}";  // the path as given
inline constexpr std::string_view kSynthesized = "合成完成";  // a speech worker reported its result
// The worker path, the slot's worker name ("latentsync").
inline constexpr std::string_view kOneShotWorkerMissing = "未找到 worker 二进制: {}（请先构建 worker/{}-worker）";

}  // namespace vx::app::worker_task::msg
