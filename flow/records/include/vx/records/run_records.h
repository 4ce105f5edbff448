// What one flow run produces and stores: node states, node results, the run's
// outcome ("result.json") and its events ("events.jsonl", "flow://event"),
// with the event texts the runner puts in them and the events.jsonl reader.
#pragma once

#include "vx/json.h"
#include "vx/record.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::records {

enum class NodeStatus { running, succeeded, cached, failed, skipped, cancelled };
VX_ENUM(NodeStatus,
    {NodeStatus::running, "running"}, {NodeStatus::succeeded, "succeeded"},
    {NodeStatus::cached, "cached"}, {NodeStatus::failed, "failed"},
    {NodeStatus::skipped, "skipped"}, {NodeStatus::cancelled, "cancelled"})

enum class RunStatus { succeeded, failed, cancelled };
VX_ENUM(RunStatus,
    {RunStatus::succeeded, "succeeded"}, {RunStatus::failed, "failed"},
    {RunStatus::cancelled, "cancelled"})

struct NodeResult {
    std::string node_id;
    std::string node_type;
    NodeStatus status = NodeStatus::succeeded;
    vx::OrderedMap<vx::Json> outputs;  // by output port, in the order produced
    std::optional<std::string> error;
    uint32_t attempts = 0;
    uint64_t elapsed_ms = 0;
    bool cached = false;
    bool operator==(const NodeResult&) const = default;
};
VX_RECORD(NodeResult,
    vx::field("nodeId", &NodeResult::node_id),
    vx::field("nodeType", &NodeResult::node_type),
    vx::field("status", &NodeResult::status),
    vx::field("outputs", &NodeResult::outputs),
    vx::field("error", &NodeResult::error).omit_if_none(),
    vx::field("attempts", &NodeResult::attempts),
    vx::field("elapsedMs", &NodeResult::elapsed_ms),
    vx::field("cached", &NodeResult::cached))
VX_RECORD_EXTERN(NodeResult)

// Outside input when read back: `execution_id` names the run folder; callers
// that resolve it to a folder check it first.
struct RunOutcome {
    std::string execution_id;
    RunStatus status = RunStatus::succeeded;
    std::vector<NodeResult> nodes;
    std::optional<std::string> error;
    uint64_t elapsed_ms = 0;
    bool operator==(const RunOutcome&) const = default;
};
VX_RECORD(RunOutcome,
    vx::field("executionId", &RunOutcome::execution_id),
    vx::field("status", &RunOutcome::status),
    vx::field("nodes", &RunOutcome::nodes),
    vx::field("error", &RunOutcome::error).omit_if_none(),
    vx::field("elapsedMs", &RunOutcome::elapsed_ms))
VX_RECORD_EXTERN(RunOutcome)

// One step of a run. `kind` is free text (see run_event_kind); run-level
// events carry empty node id and type.
struct RunEvent {
    uint64_t t_ms = 0;
    std::string execution_id;
    std::string node_id;
    std::string node_type;
    std::string kind;
    std::string message;
    std::optional<float> progress;  // 0..1; a non-finite value is written as null
    std::optional<vx::OrderedMap<vx::Json>> outputs;
    bool operator==(const RunEvent&) const = default;
};
VX_RECORD(RunEvent,
    vx::field("tMs", &RunEvent::t_ms),
    vx::field("executionId", &RunEvent::execution_id),
    vx::field("nodeId", &RunEvent::node_id),
    vx::field("nodeType", &RunEvent::node_type),
    vx::field("kind", &RunEvent::kind),
    vx::field("message", &RunEvent::message),
    vx::field("progress", &RunEvent::progress).omit_if_none(),
    vx::field("outputs", &RunEvent::outputs).omit_if_none())
VX_RECORD_EXTERN(RunEvent)

// Event kinds and the texts the runner gives them, in the order a run meets them.
namespace run_event_kind {
inline constexpr std::string_view run_started = "run_started";
inline constexpr std::string_view node_started = "node_started";
inline constexpr std::string_view node_log = "node_log";
inline constexpr std::string_view node_succeeded = "node_succeeded";
inline constexpr std::string_view node_failed = "node_failed";
inline constexpr std::string_view node_skipped = "node_skipped";
inline constexpr std::string_view run_finished = "run_finished";
}  // namespace run_event_kind

namespace run_event_text {
inline constexpr std::string_view run_started = "开始运行";
inline constexpr char node_attempt[] = "第 {}/{} 次尝试";  // attempt (from 1), attempts allowed
inline constexpr std::string_view cache_hit = "命中缓存";
inline constexpr std::string_view node_done = "完成";
inline constexpr std::string_view skipped_pruned = "未通向输出节点，已剪枝";
inline constexpr std::string_view skipped_out_of_range = "不在「跑到这里」范围内，已跳过";
inline constexpr std::string_view skipped_cancelled = "已取消";
inline constexpr std::string_view run_succeeded = "工作流执行完成";
inline constexpr std::string_view run_failed = "工作流执行失败";
inline constexpr std::string_view run_cancelled = "工作流已取消";
}  // namespace run_event_text

// "第 {attempt}/{allowed} 次尝试".
std::string node_attempt_message(uint32_t attempt, uint32_t allowed);
// The "run_finished" message for a run's final status.
std::string_view run_finished_message(RunStatus status);

// Milliseconds since 1970-01-01 00:00 UTC; 0 for a time before 1970.
uint64_t unix_millis(std::chrono::system_clock::time_point t);

// Reads "events.jsonl": one RunEvent per line; a line that does not read (an
// empty line, a partly written last line) is skipped.
std::vector<RunEvent> read_run_events(std::string_view text);

}  // namespace vx::records
