// The user-facing texts of the model manifest, readiness and download
// planning, in the order a reader meets them. Templates take their values
// through fmt ("{}").
#pragma once

namespace vx::models::msg {

// Reading a manifest text.
inline constexpr const char* kManifestParseFailed = "模型清单解析失败：{}";
inline constexpr const char* kBlankModelId = "模型清单里存在空 id";
inline constexpr const char* kNoFilesNoSources = "模型「{}」既没有 files 也没有 sources";
inline constexpr const char* kBuiltinManifestUnusable = "内置模型清单 config/models.manifest.json 不可用：{}";

// Planning a download.
inline constexpr const char* kUrlSourceWithoutUrls = "url 来源缺 urls";
inline constexpr const char* kModelscopeWithoutRepo = "modelscope 来源缺 repo";
inline constexpr const char* kModelscopeWithoutFiles = "modelscope 来源缺 files";
inline constexpr const char* kHuggingfaceWithoutRepo = "huggingface 来源缺 repo";
inline constexpr const char* kHuggingfaceWithoutFiles = "huggingface 来源缺 files";
inline constexpr const char* kUnknownSourceKind = "不认识的下载来源 kind：{}";
// A dest, file path or file name that would leave the models folder.
inline constexpr const char* kTargetOutsideRoot = "下载路径「{}」会落到模型目录之外，已拒绝";
// A planned target whose folders lead out of the models folder by a link.
inline constexpr const char* kTargetLinksOutsideRoot = "下载目标「{}」经符号链接指向模型目录之外，已拒绝";

// The IndexTTS base model, while it is not whole.
inline constexpr const char* kIndexttsBaseModelMissing = "未找到 IndexTTS 基础模型: {}（需要 onnx_25/ 与 gpt.pth）";

}  // namespace vx::models::msg
