// The texts of plugin loading and of the dependency checks before a run, in
// the order a reader meets them. Templates take their values through fmt.
#pragma once

namespace vx::app::flow::text {

// Loading manifests.
inline constexpr const char* manifest_read_failed = "清单读取失败：{}";
inline constexpr const char* manifest_parse_failed = "清单解析失败：{}";
inline constexpr const char* skip_plugin = "[flow] 跳过插件 {}：{}";
inline constexpr const char* unnamed_plugin_folder = "?";

// The gate before a run.
inline constexpr const char* validation_failed = "工作流校验未通过：{}";
inline constexpr const char* issue_separator = "；";
inline constexpr const char* models_missing = "运行前缺少模型，请先在「模型」面板补齐：\n{}";
inline constexpr const char* model_unknown_line = "• {} —— 「{}」需要，但模型清单里没有这个 id（插件可能未装好）";
inline constexpr const char* model_absent_line = "• {}（{}）—— 「{}」需要，未下载{}";
inline constexpr const char* model_partial_line = "• {}（{}）—— 「{}」需要，只下了一部分{}";
inline constexpr const char* hint_download = "；可在「模型」面板一键下载";
inline constexpr const char* hint_manual = "；{}";
inline constexpr const char* hint_place_by_hand = "；需手工放置";
inline constexpr const char* plugin_node_list = "（节点 {}）";
inline constexpr const char* node_id_separator = "、";
inline constexpr const char* plugin_broken_line = "• 缺节点类型 {}：插件「{}」在 plugins/ 里但没加载起来{} —— {}";
inline constexpr const char* plugin_missing_line = "• 缺节点类型 {}：缺插件「{}」{}{}{}";
inline constexpr const char* hint_install = "—— 可在「本图依赖」面板点「安装」自动获取";
inline constexpr const char* hint_plugins_folder = "—— 没有可自动获取的来源，请手工放进 plugins/";

// The built-in plugin registry.
inline constexpr const char* registry_unusable = "插件注册表 config/plugins.registry.json 不可用：{}";

}  // namespace vx::app::flow::text
