// The texts of the mask nodes, in the order a run meets them.
#pragma once

#include <string_view>

namespace vx::app::flow::mask::msg {

inline constexpr std::string_view kUnknownOperation = "未知的蒙版算子：{}";  // capability
inline constexpr std::string_view kInvertNeedsMask = "蒙版反转需要一张蒙版";
inline constexpr std::string_view kDilateNeedsMask = "蒙版膨胀需要一张蒙版";
inline constexpr std::string_view kErodeNeedsMask = "蒙版腐蚀需要一张蒙版";
inline constexpr std::string_view kCompositeNeedsImage = "蒙版合成需要一张原图";
inline constexpr std::string_view kCompositeNeedsMask = "蒙版合成需要一张蒙版";
inline constexpr std::string_view kStartFailed = "启动 ffmpeg 失败：{}";  // system error
inline constexpr std::string_view kInvertFailed = "蒙版反转失败：ffmpeg 退出码 {}";  // Some(n)
inline constexpr std::string_view kDilateFailed = "蒙版膨胀失败（radius={}）：退出码 {}";  // radius, Some(n)
inline constexpr std::string_view kErodeFailed = "蒙版腐蚀失败（radius={}）：退出码 {}";    // radius, Some(n)
inline constexpr std::string_view kCompositeFailed = "蒙版合成失败：退出码 {}（检查 mask 尺寸是否与原图一致）";
inline constexpr std::string_view kOutputFailed = "蒙版结果写入失败：{}";  // rename error or why the output did not check out
inline constexpr std::string_view kFfmpegLog = "[flow] {} 的 ffmpeg 退出码 {}：{}";  // capability, Some(n), stderr tail
inline constexpr std::string_view kBboxNeedsMask = "bbox 需要一张蒙版";
inline constexpr std::string_view kBboxReadFailed = "bbox 蒙版读取失败 ({})：{}";  // path, error
inline constexpr std::string_view kBboxEmpty = "bbox：全图没有像素超过阈值 {}（这张蒙版可能是全透明或全黑）";
inline constexpr std::string_view kPreviewSaveFailed = "调试图保存失败：{}";
inline constexpr std::string_view kBboxLog = "[flow] mask.bbox ({}) → {}x{} → x={},y={},w={},h={} ({:.1f}%×{:.1f}%)";

}  // namespace vx::app::flow::mask::msg
