// The user texts of the training helpers and the trained-voice commands.
#pragma once

#include <string_view>

namespace vx::app::train::msg {

inline constexpr std::string_view kEmptyVoiceName = "音色名称不能为空";
inline constexpr std::string_view kDatasetMissing = "数据集目录不存在: {}";
inline constexpr std::string_view kFlowDecoderExists = "音色「{}」已存在训练产物（如需重训请先删除）";
inline constexpr std::string_view kVoiceBusy = "音色「{}」正在训练中";
inline constexpr std::string_view kReferenceVoice = "音色「{}」是参考音色，不能覆盖";
inline constexpr std::string_view kVoiceStepText = "step {}/{}  loss {:.4f}";
inline constexpr std::string_view kLoraStepText = "step {}/{}  loss {:.5f}";
inline constexpr std::string_view kPhaseVoiceDataset = "提取特征（mel / tokens / 音色向量）";
inline constexpr std::string_view kPhaseVoiceInit = "初始化训练器";
inline constexpr std::string_view kPhaseT5 = "编码 T5 文本";
inline constexpr std::string_view kPhaseClip = "编码 CLIP 文本";
inline constexpr std::string_view kPhaseVae = "编码 VAE 图像";
inline constexpr std::string_view kPhaseFlux = "加载 FLUX 模型";
inline constexpr std::string_view kPhaseLora = "初始化 LoRA";
inline constexpr std::string_view kListLibraryFailed = "读取音色库失败: {}";
inline constexpr std::string_view kTrainedVoiceMissing = "训练音色不存在: {}";
inline constexpr std::string_view kDeleteFailed = "删除失败: {}";

}  // namespace vx::app::train::msg

namespace vx::app::train::msg {

inline constexpr std::string_view kNoRecording = "请先选择原始音频";
inline constexpr std::string_view kCreateDatasetFailed = "创建数据集目录失败: {}";
inline constexpr std::string_view kNoSegmentsIn = "「{}」转写无有效分段（可能无声或过短）";
inline constexpr std::string_view kCutStartFailed = "ffmpeg 切段失败: {}";
inline constexpr std::string_view kCutFailed = "ffmpeg 切段失败 {}: {}";
inline constexpr std::string_view kWriteTextFailed = "写入文本失败: {}";
inline constexpr std::string_view kProbeStartFailed = "ffmpeg 探测时长失败: {}";
inline constexpr std::string_view kNoDuration = "无法探测音频时长: {}";
inline constexpr std::string_view kNoSegments = "未生成任何有效分段（请检查音频内容或调低最短分段时长）";
inline constexpr std::string_view kMergeFailed = "ffmpeg 拼接音频失败: {}";

}  // namespace vx::app::train::msg
