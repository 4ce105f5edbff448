// The user-facing texts of the flow graph model (planning, validation), in
// the order a reader meets them. Templates take their values through fmt
// ("{}"); the commas in the two device texts are ASCII, as shown to users.
#pragma once

namespace vx::graph::text {

// Execution order.
inline constexpr const char* graph_has_cycle = "图中存在环：工作流必须是 DAG";

// Validation, in pass order.
inline constexpr const char* duplicate_node_id = "节点 id 重复：{}";
inline constexpr const char* unknown_node_type = "未知节点类型：{}";
inline constexpr const char* edge_to_missing_node = "连线指向不存在的节点：{} → {}";
inline constexpr const char* missing_output_port = "{} 没有输出端口 {}（可用：{}）";
inline constexpr const char* missing_input_port = "{} 没有输入端口 {}（可用：{}）";
inline constexpr const char* port_type_mismatch = "类型不匹配：{}「{}」是 {}，接不到 {}「{}」的 {}";
inline constexpr const char* model_handle_across_workers =
    "模型句柄不能跨 worker：{}「{}」→ {}「{}」（句柄只在同一 worker 会话内有效）";
inline constexpr const char* tensor_across_workers = "{} 跨 worker 传递（{} → {}）：会经由磁盘文件，速度较慢";
inline constexpr const char* input_fan_in = "输入「{}」被接了 {} 条线，只能接一条";
inline constexpr const char* required_input_missing = "必填输入「{}」既没连线也没填参数";
inline constexpr const char* disabled_node_has_consumers =
    "节点已停用，但仍有下游依赖它的产物，运行时下游会被跳过";
inline constexpr const char* cloud_device_unavailable =
    "{} 选了「云端」,但云端算力尚未接入,请改回 CPU 或本地 GPU";
inline constexpr const char* device_not_allowed = "{} 不支持运行在 {},只能选 {}";
inline constexpr const char* node_leads_nowhere =
    "未通向任何输出节点，运行时会被剪枝（接一张「预览」卡即可让它执行）";

// Expanding a speech or lip-sync card into its operator chain.
inline constexpr const char* card_uses_trained_voice =
    "这张卡选了「训练音色」，展开后算子链只认参考音频：先清空训练音色再展开";
inline constexpr const char* card_has_no_chain = "「{}」没有可展开的算子链";

// Fragments of the texts above.
inline constexpr const char* no_ports = "无";
inline constexpr const char* port_list_separator = ", ";
inline constexpr const char* device_list_separator = " / ";
inline constexpr const char* device_label_cpu = "CPU";
inline constexpr const char* device_label_gpu = "本地 GPU";
inline constexpr const char* device_label_cloud = "云端";

}  // namespace vx::graph::text
