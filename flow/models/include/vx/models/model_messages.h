// The user-facing texts of the model manifest, readiness and download
// planning, in the order a reader meets them. Templates take their values
// through fmt ("{}").
#pragma once

namespace vx::models::text {

// Reading a manifest text.
inline constexpr const char* manifest_parse_failed = "模型清单解析失败：{}";
inline constexpr const char* blank_model_id = "模型清单里存在空 id";
inline constexpr const char* no_files_no_sources = "模型「{}」既没有 files 也没有 sources";
inline constexpr const char* builtin_manifest_unusable = "内置模型清单 config/models.manifest.json 不可用：{}";

// Planning a download.
inline constexpr const char* url_source_without_urls = "url 来源缺 urls";
inline constexpr const char* modelscope_without_repo = "modelscope 来源缺 repo";
inline constexpr const char* modelscope_without_files = "modelscope 来源缺 files";
inline constexpr const char* huggingface_without_repo = "huggingface 来源缺 repo";
inline constexpr const char* huggingface_without_files = "huggingface 来源缺 files";
inline constexpr const char* unknown_source_kind = "不认识的下载来源 kind：{}";
// A dest, file path or file name that would leave the models folder.
inline constexpr const char* target_outside_root = "下载路径「{}」会落到模型目录之外，已拒绝";
// A planned target whose folders lead out of the models folder by a link.
inline constexpr const char* target_links_outside_root = "下载目标「{}」经符号链接指向模型目录之外，已拒绝";

}  // namespace vx::models::text
