// The texts of the command dispatcher itself; the texts of argument decoding
// live with the row machinery (vx/command/command_messages.h). Tests that pin
// a text refer to these constants.
#pragma once

#include <string_view>

namespace vx::app::msg {

inline constexpr std::string_view kCommandNotFound = "Command {} not found";
// A path argument holding a NUL character (key, command); commands with a
// not-found text of their own answer with that instead.
inline constexpr std::string_view kNulInPath = "参数 {} 含有 NUL 字符，不是有效路径（命令 {}）";

}  // namespace vx::app::msg
