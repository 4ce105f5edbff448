// The texts of the prompt nodes.
#pragma once

#include <string_view>

namespace vx::app::flow::text_ops::msg {

inline constexpr std::string_view kNoOptimizedText = "提示词优化没有产出有效文本（engine={}）";  // engine or "?"
inline constexpr std::string_view kNoKeyframes = "分镜没有产出可用的首尾帧提示词（engine={}）";  // engine or "?"

}  // namespace vx::app::flow::text_ops::msg
