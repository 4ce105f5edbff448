// The LatentSync lip-sync tasks: the task table, the command that checks a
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

// Task id -> LipSyncTask of the LatentSync worker.
struct LipSyncState : worker_task::TaskTable<records::LipSyncTask> {
    static constexpr std::string_view kStateName = "LipSyncState";
};

namespace lipsync {

// The worker's 12 arguments: --run V A OUT --fps --steps --guidance --work.
std::vector<std::string> latentsync_args(const LipSyncRequest& r, const std::string& out, const std::string& work);

// The display text of a worker phase name ("denoise" → "去噪采样"), else the name.
std::string_view lipsync_phase_label(std::string_view phase);

// The new record ("running", "启动中", progress 0), or a failure: "视频文件不存在: {}",
// "音频文件不存在: {}" (no task), the missing worker or the work folder
// (the task exists but its id is not handed out).
std::expected<vx::Json, std::string> generate_lipsync(const kernel::Kernel& kernel, LipSyncState& tasks,
                                                      const LipSyncRequest& params);

// The record, with progress.json laid over it while it runs, or null.
vx::Json get_lipsync_status(const LipSyncState& tasks, std::string_view task_id);

}  // namespace lipsync
}  // namespace vx::app
