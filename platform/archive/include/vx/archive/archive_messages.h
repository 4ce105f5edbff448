// The texts the extraction itself writes into its failures' details.
#pragma once

#include <string_view>

namespace vx::archive::msg {

inline constexpr std::string_view kEncrypted = "条目已加密，不支持解密";
inline constexpr std::string_view kUnreadable = "归档读取器没有给出原因";
inline constexpr std::string_view kSizeDiffers = "解出 {} 字节，条目声明 {} 字节";
inline constexpr std::string_view kTooManyEntries = "条目超过 {} 个";
inline constexpr std::string_view kTooLarge = "解出的内容超过 {} 字节的上限";
inline constexpr std::string_view kNoSpace = "解出的内容超过目标磁盘的可用空间（{} 字节）";
inline constexpr std::string_view kRatio = "解压比超过 {}:1（疑似压缩炸弹）";

}  // namespace vx::archive::msg
