// The texts of the prompt worker session, prompt optimisation and rendering.
#pragma once

#include <string_view>

namespace vx::app::prompt::msg {

inline constexpr std::string_view kWorkerMissing = "未找到 prompt worker: {}（请先构建 worker/prompt-worker）";  // path
inline constexpr std::string_view kWorkerLabel = "prompt worker";  // in "启动 prompt worker 失败: {}"
inline constexpr std::string_view kWriteFailed = "写入 prompt worker 失败: {}";  // the system's text
inline constexpr std::string_view kWorkerInternal = "prompt worker 内部错误";
inline constexpr std::string_view kNoAnswer = "prompt worker 未返回有效结果";
inline constexpr std::string_view kBadSlots = "worker 槽位解析失败: {}";  // the decoder's text
inline constexpr std::string_view kEmptyText = "描述不能为空";

}  // namespace vx::app::prompt::msg
