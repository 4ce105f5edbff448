// The texts the worker session and the tensor files answer with.
#pragma once

#include <string_view>

namespace vx::worker::msg {

inline constexpr std::string_view kNotJson = "请求不是 JSON 对象: {}";
inline constexpr std::string_view kUnknownCommand = "未知命令: {}";
inline constexpr std::string_view kMissingKey = "缺少 {}";
inline constexpr std::string_view kInputMissing = "输入不存在: {}";
inline constexpr std::string_view kWriteFailed = "写入失败: {}";  // the file and the cause
inline constexpr std::string_view kReadFailed = "读取失败: {}";   // the file and the cause
inline constexpr std::string_view kNotTensorFile = "不是中间文件（格式不对）: {}";
inline constexpr std::string_view kTensorVersion = "中间文件版本 {} 不受支持: {}";
inline constexpr std::string_view kTensorBroken = "中间文件已损坏: {}";
inline constexpr std::string_view kTensorType = "中间文件的数据类型不对: {}（应为 {}）";
inline constexpr std::string_view kTensorShape = "中间文件的形状不对: {}（[{}]）";

}  // namespace vx::worker::msg
