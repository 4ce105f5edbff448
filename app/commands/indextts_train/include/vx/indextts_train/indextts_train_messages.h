// The user texts of the IndexTTS fine-tuning job, its voice export and its
// voice list.
#pragma once

#include <string_view>

namespace vx::app::indextts_train::msg {

// Keeps the texts a user sees from the fine-tuning job: first the errors, then the phases of the
// task record. The job fills the "{}" places with fmt, so their number and order must match the
// arguments at each call.
inline constexpr std::string_view kWorkerMissing = "未找到 indextts-train-worker: {}（请先构建 worker/indextts-train-worker）";
inline constexpr std::string_view kVoiceExists = "训练音色「{}」已存在（如需重训请先删除）";
inline constexpr std::string_view kListDatasetFailed = "读取数据集目录失败: {}";
inline constexpr std::string_view kReadFailed = "读取 {} 失败: {}";
inline constexpr std::string_view kNoSamples = "数据集目录中没有找到 wav + txt 配对样本（{}）";
inline constexpr std::string_view kManifestFailed = "写入 manifest 失败: {}";
inline constexpr std::string_view kStartFailed = "启动 train worker 失败: {}";
inline constexpr std::string_view kWaitFailed = "等待 worker 失败: {}";
// One text for a stop during the slot wait, while reading and while waiting for the exit, so
// callers see a single cancelled outcome.
inline constexpr std::string_view kCancelled = "训练已取消";
// Takes the exit code first, then the log's path.
inline constexpr std::string_view kWorkerExit = "worker 异常退出（code {}），详情见 {}";
inline constexpr std::string_view kNoBest = "训练未产出 lora_best.safetensors（{}）";
inline constexpr std::string_view kCreateVoiceFailed = "创建音色目录失败: {}";
inline constexpr std::string_view kListExportFailed = "读取导出目录失败: {}";
inline constexpr std::string_view kCopyFailed = "复制 {} 失败: {}";
inline constexpr std::string_view kExportEmpty = "导出目录为空，无 ONNX 产物";
inline constexpr std::string_view kCopyTokenizerFailed = "复制 tokenizer 失败: {}";
inline constexpr std::string_view kNoWav = "数据集目录没有 wav 文件";
inline constexpr std::string_view kCopyReferenceFailed = "复制参考音频失败: {}";
inline constexpr std::string_view kWriteMetaFailed = "写 meta 失败: {}";

// Phases of the task record.
inline constexpr std::string_view kPhasePreparing = "准备中";
inline constexpr std::string_view kPhaseExtract = "特征提取（{} 段）";
inline constexpr std::string_view kPhaseExtracted = "特征提取完成";
// Epoch 3 of 10 with loss 0.5 reads "epoch 3/10  loss 0.5000"; a missing loss shows as 0.0000.
inline constexpr std::string_view kPhaseEpoch = "epoch {}/{}  loss {:.4f}";
inline constexpr std::string_view kPhaseWriteBack = "ONNX 权重写回中";
inline constexpr std::string_view kPhaseAssemble = "组装音色库";
inline constexpr std::string_view kPhaseDone = "训练完成";
// Gives no reason; that goes into the task's error.
inline constexpr std::string_view kPhaseFailed = "失败";

}  // namespace vx::app::indextts_train::msg
