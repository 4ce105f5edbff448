// The LTX-2 video tasks: the task table, the command that checks a request
// (optionally rewriting its prompt through the prompt optimiser) and starts
// a task, the status command, and the background task that drives one
// LTX-2 worker process.
#pragma once

#include "vx/json.h"
#include "vx/kernel/kernel.h"
#include "vx/records/generation_records.h"
#include "vx/requests/video.h"
#include "vx/worker_task/task_table.h"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vx::app {

// Task id -> Ltx2Task, shared by every call and the background tasks.
struct Ltx2State : worker_task::TaskTable<records::Ltx2Task> {
    static constexpr std::string_view kStateName = "Ltx2State";
};

namespace ltx2 {

// The job line: "t2v", or "chain" when segments > 1, every key of its form
// in order with the defaults (1024 × 1536, 121 frames, 8 steps, guidance
// 3.0, motion_tail 17); absent values and non-finite reals are null.
vx::Json ltx2_job(const Ltx2Request& request, const std::string& video_path);

// The new task's record ("running", "启动中"), or a failure with no task:
// the optimiser's text, "提示词不能为空", "参考图不存在: {}" or "未找到 ltx2
// worker: {}（请先构建 worker/ltx2-worker）".
std::expected<vx::Json, std::string> generate_ltx2(const kernel::Kernel& kernel, Ltx2State& tasks,
                                                   Ltx2Request params);

// The record, or null for an unknown id.
vx::Json get_ltx2_status(const Ltx2State& tasks, std::string_view task_id);

void fail_ltx2_task(Ltx2State& tasks, std::string_view task_id, std::string message);

struct Ltx2Run {
    std::string task_id;
    std::filesystem::path exe;
    vx::Json job;
    std::string video_path;
};

// One job from start to end on the GPU slot: the worker run in the data home
// with the four LTX-2 variables, fed the init line (model folder
// models/ltx-2), the job and the shutdown line, stderr into the task's
// stderr.log. Completed only when an "output" line came and the video is a
// non-empty file after the exit (a relative path taken from the data home).
void run_ltx2_worker(const Ltx2Run& run, Ltx2State tasks);

}  // namespace ltx2
}  // namespace vx::app
