// The MuseTalk lip-sync tasks: the task table, the command that checks a
// request and starts one worker run, the status with the worker's progress
// laid over it, and the worker's command line.
#pragma once

#include "vx/json.h"
#include "vx/kernel/kernel.h"
#include "vx/records/generation_records.h"
#include "vx/requests/face.h"
#include "vx/worker_task/task_table.h"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vx::app {

// Task id -> LipSyncTask of the MuseTalk worker.
struct MuseTalkState : worker_task::TaskTable<records::LipSyncTask> {
    static constexpr std::string_view kStateName = "MuseTalkState";
};

namespace musetalk {

// The worker's 20 arguments: --run V A OUT --fps --extra-margin --expand
// --mode --left-cheek --right-cheek --bbox-smooth --work.
std::vector<std::string> musetalk_args(const MuseTalkRequest& r, const std::string& out, const std::string& work);

// The display text of a worker phase name ("infer" → "口型推理"), else the name.
std::string_view musetalk_phase_label(std::string_view phase);

// The new record, or a failure: "视频文件不存在: {}", "音频文件不存在: {}",
// "parsing_mode 只支持 jaw / raw: {}" (no task), the missing worker or the
// work folder (the task exists but its id is not handed out).
std::expected<vx::Json, std::string> generate_musetalk(const kernel::Kernel& kernel, MuseTalkState& tasks,
                                                       const MuseTalkRequest& params);

// The record, with progress.json laid over it while it runs, or null.
vx::Json get_musetalk_status(const MuseTalkState& tasks, std::string_view task_id);

}  // namespace musetalk
}  // namespace vx::app
