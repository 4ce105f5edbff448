// The LivePortrait animation tasks: the task table, the command that checks
// a request and starts one worker run, the status with the worker's
// progress laid over it, and the worker's command line.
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

// Task id -> LivePortraitTask.
struct LivePortraitState : worker_task::TaskTable<records::LivePortraitTask> {
    static constexpr std::string_view kStateName = "LivePortraitState";
};

namespace liveportrait {

// The worker's 10 arguments: --run IMG DRV OUT --fps --max-frames --work.
std::vector<std::string> liveportrait_args(const LivePortraitRequest& r, const std::string& out,
                                           const std::string& work);

// The display text of a worker phase name ("infer" → "逐帧动画推理"), else the name.
std::string_view liveportrait_phase_label(std::string_view phase);

// The new record, or a failure: "源图不存在: {}", "驱动视频不存在: {}" (no
// task), the missing worker or the work folder (the task exists but its id
// is not handed out).
std::expected<vx::Json, std::string> generate_liveportrait(const kernel::Kernel& kernel, LivePortraitState& tasks,
                                                           const LivePortraitRequest& params);

// The record, with progress.json laid over it while it runs, or null.
vx::Json get_liveportrait_status(const LivePortraitState& tasks, std::string_view task_id);

}  // namespace liveportrait
}  // namespace vx::app
