// The texts of plugin loading and of the dependency checks before a run, in
// the order a reader meets them. Templates take their values through fmt.
#pragma once

namespace vx::app::flow::msg {

// Loading manifests.
inline constexpr const char* kManifestReadFailed = "清单读取失败：{}";
inline constexpr const char* kManifestParseFailed = "清单解析失败：{}";
inline constexpr const char* kSkipPlugin = "[flow] 跳过插件 {}：{}";
inline constexpr const char* kUnnamedPluginFolder = "?";

// The gate before a run.
inline constexpr const char* kValidationFailed = "工作流校验未通过：{}";
inline constexpr const char* kIssueSeparator = "；";
inline constexpr const char* kModelsMissing = "运行前缺少模型，请先在「模型」面板补齐：\n{}";
inline constexpr const char* kModelUnknownLine = "• {} —— 「{}」需要，但模型清单里没有这个 id（插件可能未装好）";
inline constexpr const char* kModelAbsentLine = "• {}（{}）—— 「{}」需要，未下载{}";
inline constexpr const char* kModelPartialLine = "• {}（{}）—— 「{}」需要，只下了一部分{}";
inline constexpr const char* kHintDownload = "；可在「模型」面板一键下载";
inline constexpr const char* kHintManual = "；{}";
inline constexpr const char* kHintPlaceByHand = "；需手工放置";
inline constexpr const char* kPluginNodeList = "（节点 {}）";
inline constexpr const char* kNodeIdSeparator = "、";
inline constexpr const char* kPluginBrokenLine = "• 缺节点类型 {}：插件「{}」在 plugins/ 里但没加载起来{} —— {}";
inline constexpr const char* kPluginMissingLine = "• 缺节点类型 {}：缺插件「{}」{}{}{}";
inline constexpr const char* kHintInstall = "—— 可在「本图依赖」面板点「安装」自动获取";
inline constexpr const char* kHintPluginsFolder = "—— 没有可自动获取的来源，请手工放进 plugins/";
inline constexpr const char* kDependenciesMissing = "运行前缺少模型或 worker 程序，请先补齐：\n{}";
inline constexpr const char* kWorkerMissingLine = "• 节点 {}（「{}」）要启动的 {} worker 未安装 —— {}";
// worker, where it is looked for, worker
inline constexpr const char* kWorkerNotFound = "未找到 {} worker: {}（请先构建 worker/{}-worker）";
// plugin, its runtime command's program
inline constexpr const char* kPluginWorkerNotFound = "未找到插件「{}」的 worker 程序: {}（见该插件 plugin.json 的 runtime.command）";
// trainer, where it is looked for
inline constexpr const char* kTrainerNotFound = "未找到 {} 训练器: {}";

// The built-in plugin registry.
inline constexpr const char* kRegistryUnusable = "插件注册表 config/plugins.registry.json 不可用：{}";

}  // namespace vx::app::flow::msg
