// The user-facing texts of the saved-graph library and the mask store, in the
// order a reader meets them. Templates take their values through fmt ("{}");
// the names they show are always the trimmed names.
#pragma once

namespace vx::graph::text {

// Name check.
inline constexpr const char* graph_name_empty = "名称不能为空";
inline constexpr const char* graph_name_forbidden = "名称不能包含 \\ / : * ? \" < > | 或 ..";

// Load.
inline constexpr const char* graph_read_failed = "读取「{}」失败: {}";
inline constexpr const char* graph_parse_failed = "解析「{}」失败: {}";

// Save.
inline constexpr const char* graph_dir_create_failed = "创建目录失败: {}";
inline constexpr const char* graph_write_failed = "写入失败: {}";

// Delete and rename.
inline constexpr const char* graph_not_found = "「{}」不存在";
inline constexpr const char* graph_delete_failed = "删除「{}」失败: {}";
inline constexpr const char* graph_already_exists = "「{}」已存在";
inline constexpr const char* graph_rename_failed = "重命名失败: {}";

// Mask store.
inline constexpr const char* mask_empty = "蒙版内容为空，什么都没画";

}  // namespace vx::graph::text
