// The texts of the FLUX operator and instruction edit nodes.
#pragma once

#include <string_view>

namespace vx::app::flow::flux_ops::msg {

inline constexpr std::string_view kUnknownOperator = "未知的 FLUX 算子：{}";        // capability
inline constexpr std::string_view kNoResult = "FLUX 算子 {} 没有产出任何结果";       // capability
inline constexpr std::string_view kEditNeedsImage = "指令改图需要一张参考图（端口 image）";
inline constexpr std::string_view kBadLoraName = "LoRA 名称不合法：{}";             // trimmed name
inline constexpr std::string_view kEditNoImage = "qwen worker 返回里没有图片路径";

}  // namespace vx::app::flow::flux_ops::msg
