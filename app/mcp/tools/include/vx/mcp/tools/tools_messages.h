// The texts of the tool dispatcher and of the argument readers every tool arm
// shares. Each names the argument key it is about.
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

}  // namespace vx::mcp::tools::msg
