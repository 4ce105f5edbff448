// The user-facing texts of the flow graph model, in the order a reader meets
// them: planning and validation, card expansion, the saved-graph library and
// the mask store, then the plugin-manifest gate. Templates take their values
// through fmt ("{}"); the commas in the two device texts are ASCII, as shown
// to users; saved-graph texts show the trimmed names. The page shows some of
// these texts itself (web/src/text/texts.ts); a test keeps the two equal.
#pragma once

namespace vx::graph::msg {

// Execution order.
inline constexpr const char* kGraphHasCycle = "图中存在环：工作流必须是 DAG";

// Validation, in pass order.
inline constexpr const char* kDuplicateNodeId = "节点 id 重复：{}";
inline constexpr const char* kUnknownNodeType = "未知节点类型：{}";
inline constexpr const char* kEdgeToMissingNode = "连线指向不存在的节点：{} → {}";
inline constexpr const char* kMissingOutputPort = "{} 没有输出端口 {}（可用：{}）";
inline constexpr const char* kMissingInputPort = "{} 没有输入端口 {}（可用：{}）";
inline constexpr const char* kPortTypeMismatch = "类型不匹配：{}「{}」是 {}，接不到 {}「{}」的 {}";
inline constexpr const char* kModelHandleAcrossWorkers =
    "模型句柄不能跨 worker：{}「{}」→ {}「{}」（句柄只在同一 worker 会话内有效）";
inline constexpr const char* kTensorAcrossWorkers = "{} 跨 worker 传递（{} → {}）：会经由磁盘文件，速度较慢";
inline constexpr const char* kInputFanIn = "输入「{}」被接了 {} 条线，只能接一条";
inline constexpr const char* kRequiredInputMissing = "必填输入「{}」既没连线也没填参数";
inline constexpr const char* kDisabledNodeHasConsumers =
    "节点已停用，但仍有下游依赖它的产物，运行时下游会被跳过";
inline constexpr const char* kCloudDeviceUnavailable =
    "{} 选了「云端」,但云端算力尚未接入,请改回 CPU 或本地 GPU";
inline constexpr const char* kDeviceNotAllowed = "{} 不支持运行在 {},只能选 {}";
inline constexpr const char* kNodeLeadsNowhere =
    "未通向任何输出节点，运行时会被剪枝（接一张「预览」卡即可让它执行）";

// Expanding a speech or lip-sync card into its operator chain.
inline constexpr const char* kCardUsesTrainedVoice =
    "这张卡选了「训练音色」，展开后算子链只认参考音频：先清空训练音色再展开";
inline constexpr const char* kCardHasNoChain = "「{}」没有可展开的算子链";

// Fragments of the texts above.
inline constexpr const char* kNoPorts = "无";
inline constexpr const char* kPortListSeparator = ", ";
inline constexpr const char* kDeviceListSeparator = " / ";
inline constexpr const char* kDeviceLabelCpu = "CPU";
inline constexpr const char* kDeviceLabelGpu = "本地 GPU";
inline constexpr const char* kDeviceLabelCloud = "云端";

// Saved graphs: the name check.
inline constexpr const char* kGraphNameEmpty = "名称不能为空";
inline constexpr const char* kGraphNameForbidden = "名称不能包含 \\ / : * ? \" < > | 或 ..";

// Saved graphs: load.
inline constexpr const char* kGraphReadFailed = "读取「{}」失败: {}";
inline constexpr const char* kGraphParseFailed = "解析「{}」失败: {}";

// Saved graphs: save.
inline constexpr const char* kGraphDirCreateFailed = "创建目录失败: {}";
inline constexpr const char* kGraphWriteFailed = "写入失败: {}";
// A coordinate or size outside the 32-bit float range (where it stands): it
// would be written as null and the file would never open again.
inline constexpr const char* kGraphCoordinateOutOfRange = "坐标超出范围，未保存: {}";

// Saved graphs: delete and rename.
inline constexpr const char* kGraphNotFound = "「{}」不存在";
inline constexpr const char* kGraphDeleteFailed = "删除「{}」失败: {}";
inline constexpr const char* kGraphAlreadyExists = "「{}」已存在";
inline constexpr const char* kGraphRenameFailed = "重命名失败: {}";

// Mask store.
inline constexpr const char* kMaskEmpty = "蒙版内容为空，什么都没画";

// The plugin-manifest gate.
inline constexpr const char* kPluginMissingName = "插件清单缺少 name";
inline constexpr const char* kPluginEmptyCommand = "插件「{}」的 runtime.command 为空（需要 [程序, 参数...]）";
inline constexpr const char* kPluginModelOverVram =
    "插件「{}」的模型 {} 声明显存 {}MB，超过单模型上限 {}MB（硬规则）";
inline constexpr const char* kPluginNodeOverVram =
    "插件「{}」的节点 {} 声明显存 {}MB，超过单模型上限 {}MB（硬规则）";
inline constexpr const char* kPluginDefaultCategory = "插件";

}  // namespace vx::graph::msg
