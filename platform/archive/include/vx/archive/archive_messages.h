// The texts the extraction itself writes into its failures' details.
#pragma once

#include <string_view>

namespace vx::archive::msg {

inline constexpr std::string_view kEncrypted = "条目已加密，不支持解密";
inline constexpr std::string_view kUnreadable = "归档读取器没有给出原因";
inline constexpr std::string_view kSizeDiffers = "解出 {} 字节，条目声明 {} 字节";

}  // namespace vx::archive::msg
