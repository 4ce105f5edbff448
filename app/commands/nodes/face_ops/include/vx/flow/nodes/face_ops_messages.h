// The texts of the lip-sync and portrait nodes.
#pragma once

#include <string_view>

namespace vx::app::flow::face_ops::msg {

inline constexpr std::string_view kBadLipStep = "口型算子名无效：{}";         // capability
inline constexpr std::string_view kUnknownLipBackend = "未知的口型后端：{}";  // prefix
inline constexpr std::string_view kUnknownLipStep = "未知的口型算子：{}";     // capability
inline constexpr std::string_view kStepNoOutput = "{} 算子 {} 没有返回 `{}`";  // worker, capability, port
inline constexpr std::string_view kBadPortraitStep = "面部驱动算子名无效：{}";     // capability
inline constexpr std::string_view kUnknownPortraitStep = "未知的面部驱动算子：{}";  // capability

}  // namespace vx::app::flow::face_ops::msg
