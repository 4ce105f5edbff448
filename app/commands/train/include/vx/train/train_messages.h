// The user texts of the training helpers and the trained-voice commands.
#pragma once

#include <string_view>

namespace vx::app::train::msg {

// Supplies the user-facing texts of the training code as string constants, so job code and tests
// share one wording. Most are fmt patterns whose "{}" slots are filled by position, so the order
// and number of slots are a contract with each caller. Some tests spell the finished text out
// literally, so a changed wording has to be changed there too.
inline constexpr std::string_view kEmptyVoiceName = "音色名称不能为空";
inline constexpr std::string_view kDatasetMissing = "数据集目录不存在: {}";
inline constexpr std::string_view kFlowDecoderExists = "音色「{}」已存在训练产物（如需重训请先删除）";
inline constexpr std::string_view kVoiceBusy = "音色「{}」正在训练中";
inline constexpr std::string_view kReferenceVoice = "音色「{}」是参考音色，不能覆盖";
// Two spaces stand before "loss", and the loss is padded to four decimals: step 3 of 100 with loss
// 0.5 reads "step 3/100  loss 0.5000".
inline constexpr std::string_view kVoiceStepText = "step {}/{}  loss {:.4f}";
// Same layout with five decimals, so the same values read "step 3/100  loss 0.50000".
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

namespace vx::app::train::msg {

inline constexpr std::string_view kReferenceAudioMissing = "参考音频不存在: {}";
inline constexpr std::string_view kCreateVoiceDirFailed = "创建音色目录失败: {}";
inline constexpr std::string_view kCopyAudioFailed = "复制音频失败: {}";
inline constexpr std::string_view kVoiceSaveFailed = "音色保存失败";
inline constexpr std::string_view kTrainedVoiceNoOverwrite = "音色「{}」是训练音色，不能覆盖";
inline constexpr std::string_view kVoiceMissing = "音色不存在: {}";
inline constexpr std::string_view kSaveSettingFailed = "保存配置失败: {}";

}  // namespace vx::app::train::msg

namespace vx::app::train::msg {

// The slot takes the segment's file name. Equal bounds count as invalid too: a segment from 1 to 1
// gets this text.
inline constexpr std::string_view kBadBounds = "{} 边界无效（结束 <= 开始）";
inline constexpr std::string_view kSourceAudioMissing = "{} 的源音频不存在: {}";
// Segment name first, then the reason, which may itself be an already formatted message.
inline constexpr std::string_view kRecutFailed = "ffmpeg 重切 {} 失败: {}";
inline constexpr std::string_view kEmptyTranscript = "{} 逐字稿为空";
// Given when no requested segment passes the name check; the folder is then left as it was.
inline constexpr std::string_view kNoValidSegments = "没有可应用的有效分段";
inline constexpr std::string_view kWriteNamedFailed = "写入 {} 失败: {}";
// Has no slot, so the refused name is not echoed back.
inline constexpr std::string_view kBadSegmentName = "非法的分段文件名";
inline constexpr std::string_view kSegmentMissing = "分段不存在: {}";
inline constexpr std::string_view kDeleteNamedFailed = "删除 {} 失败: {}";

}  // namespace vx::app::train::msg

namespace vx::app::train::msg {

inline constexpr std::string_view kVideoMissing = "视频不存在: {}";
inline constexpr std::string_view kFfmpegStartFailed = "启动 ffmpeg 失败（请确认 ffmpeg 在 PATH 中）: {}";
inline constexpr std::string_view kExtractFailed = "抽帧失败: {}";
// Starts like kExtractFailed but has a fixed reason, which keeps a run that sampled nothing
// distinct from one where ffmpeg failed.
inline constexpr std::string_view kNoFramesExtracted = "抽帧失败: ffmpeg 没有抽出任何帧";
inline constexpr std::string_view kListDatasetFailed = "读取数据集目录失败: {}";
// Not a message: this text is written into caption files when the request's caption is blank, so
// changing it changes the training data.
inline constexpr std::string_view kDefaultCaption = "a photo of a person, high quality, detailed face, sharp focus";

}  // namespace vx::app::train::msg

namespace vx::app::train::msg {

inline constexpr std::string_view kLoraOutPathInvalid = "LoRA 输出路径必须是 .safetensors 文件: {}";
inline constexpr std::string_view kStartTrainerFailed = "启动训练器失败: {}";
inline constexpr std::string_view kTrainCancelled = "训练已取消";
inline constexpr std::string_view kTrainerUnfinished = "训练器未正常完成（退出码 {}），详情见 {}";
inline constexpr std::string_view kPhaseStartTrainer = "启动训练器";
// Set by finish_task on success only; a failed task keeps the last phase it reached.
inline constexpr std::string_view kPhaseTrained = "训练完成";

}  // namespace vx::app::train::msg
