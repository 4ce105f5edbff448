// The texts of an ffmpeg output that did not reach its name (output_step.h),
// in the order a reader meets them. Each tool puts them into its own failure
// text as the cause.
#pragma once

#include <string_view>

namespace vx::app::ffmpeg::msg {

inline constexpr std::string_view kOutputNotInArgs = "{}：输出文件不在 ffmpeg 的参数里，无法检查，未运行";  // path
inline constexpr std::string_view kNoSpace = "磁盘空间不足，输出文件没有写完（{}）";  // ffmpeg's line
inline constexpr std::string_view kWriteFailed = "输出文件没有写完（{}）";          // ffmpeg's line

}  // namespace vx::app::ffmpeg::msg
