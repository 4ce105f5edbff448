// The texts of the LTX-2 video tasks, as the command's failure and the task
// record show them.
#pragma once

#include <string_view>

namespace vx::app::ltx2::msg {

inline constexpr std::string_view kEmptyPrompt = "提示词不能为空";
inline constexpr std::string_view kSourceMissing = "参考图不存在: {}";  // sourceImage
inline constexpr std::string_view kWorkerMissing = "未找到 ltx2 worker: {}（请先构建 worker/ltx2-worker）";  // path
inline constexpr std::string_view kWorkerInternal = "worker 内部错误";
inline constexpr std::string_view kNoResult = "worker 未返回有效结果，详情见 {}";  // stderr.log
inline constexpr std::string_view kGenerated = "生成完成";

}  // namespace vx::app::ltx2::msg
