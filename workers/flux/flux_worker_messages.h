// The texts the FLUX worker answers with.
#pragma once

#include <string_view>

namespace vx::flux_worker::msg {

// Reply texts whose braces are filled in order; the tests search replies for pieces of them, so
// rewording can break those. Here the network comes before the command: 没有4× 超分网络（upscale）.
inline constexpr std::string_view kLacks = "此版本的 FLUX worker 没有{}（{}）";
inline constexpr std::string_view kUpscaler = "4× 超分网络";
inline constexpr std::string_view kKontext = "Kontext 采样模型";
inline constexpr std::string_view kDownsample = "Redux 参考图编码只支持 downsample 1（收到 {}）";
inline constexpr std::string_view kRegions = "区域裁剪与贴回";
inline constexpr std::string_view kBadTask = "任务字段无效: {}";
inline constexpr std::string_view kBlankPrompt = "提示词为空";
inline constexpr std::string_view kEmptyMask = "蒙版没有白色区域";
// Width goes before height.
inline constexpr std::string_view kBadSize = "尺寸无效: {}×{}";
inline constexpr std::string_view kStepFailed = "{} 失败: {}";
inline constexpr std::string_view kConditioningShape = "条件文件不成对: {}";
// Label, step, total: "step", 1 and 8 give "step 1/8".
inline constexpr std::string_view kProgress = "{} {}/{}";

}  // namespace vx::flux_worker::msg
