// The texts of the file layer (vx/file.h) that name a file a reader or a
// writer refused, in the order a caller meets them. Callers above platform/
// put them into their own texts as the reason.
#pragma once

#include <string_view>

namespace vx::msg {

inline constexpr std::string_view kNotRegularFile = "{}：不是普通文件（可能是管道或设备），不予读取";  // path
inline constexpr std::string_view kFileOverBound = "{}：大于 {} 的上限，不予读取";                  // path, bound
inline constexpr std::string_view kFileReadFailed = "{}：{}";                                    // path, the system's text
inline constexpr std::string_view kNotRegularTarget = "{}：不是普通文件（可能是管道或设备），不予覆盖";  // path
inline constexpr std::string_view kFileWriteFailed = "{}：{}";  // path, the system's text

}  // namespace vx::msg
