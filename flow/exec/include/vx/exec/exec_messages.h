// The user-facing texts and log messages of the executor core, in the order a
// run meets them. Templates take their values through fmt ("{}"). The event
// texts shared with readers of a run (attempts, cache hits, skips) live in
// vx/records/run_records.h; the unknown-type text in vx/graph/graph_messages.h.
#pragma once

namespace vx::exec::msg {

// Building a node's input object.
inline constexpr const char* kUpstreamNotProduced = "上游节点 {} 尚未产出「{}」";  // from, port label
inline constexpr const char* kUpstreamPortMissing = "上游节点 {} 缺少输出端口 {}";  // from, from_port

// Attempts of one node.
inline constexpr const char* kNodeNotRun = "节点未执行";
inline constexpr const char* kAttemptTimedOut = "超时（{}ms）";  // timeout_ms
inline constexpr const char* kRequiredOutputMissing =
    "「{}」没有产出「{}」，请检查上游/worker 是否正常返回";  // type title, port label
inline constexpr const char* kCancelled = "已取消";

// A node task that ended abnormally (the operation threw): a run-level event
// of this kind with this message.
inline constexpr const char* kRunFailedKind = "run_failed";
inline constexpr const char* kNodeTaskCrashed = "节点任务崩溃：{}";

// Structured log records (fields node, attempt, error).
inline constexpr const char* kLogAttemptFailed = "节点执行失败";
inline constexpr const char* kLogRequiredOutputMissing = "必填产物缺失";
inline constexpr const char* kLogAttemptAbandoned = "节点超时后未在限期内返回，已放弃等待";

}  // namespace vx::exec::msg
