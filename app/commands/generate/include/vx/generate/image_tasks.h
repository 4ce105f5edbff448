// The image generation tasks: the task table, the three commands that start
// a FLUX job as a task (text to image, image to image, portrait), the status
// command, and the background task that drives one FLUX worker process.
#pragma once

#include "vx/json.h"
#include "vx/records/generation_records.h"
#include "vx/requests/image.h"
#include "vx/worker_task/task_table.h"

#include <expected>
#include <string>
#include <string_view>

namespace vx::app {

// Task id -> ImageTask, shared by every call and the background tasks.
struct ImageTaskState : worker_task::TaskTable<records::ImageTask> {
    static constexpr std::string_view kStateName = "ImageTaskState";
};

namespace generate {

// The job line of each command: "cmd" first, then every field of the
// request under its own name in order; absent values and non-finite reals
// are null, the prompt is sent untrimmed.
vx::Json flux_job(const T2IRequest& request);
vx::Json flux_job(const I2IRequest& request);
vx::Json flux_job(const PortraitRequest& request);

// The new task's record ("running", "启动中"), or "提示词不能为空" for a blank
// prompt (no task). The worker runs as background work.
std::expected<vx::Json, std::string> generate_image(ImageTaskState& tasks, const T2IRequest& params);
std::expected<vx::Json, std::string> image_to_image(ImageTaskState& tasks, const I2IRequest& params);
std::expected<vx::Json, std::string> generate_portrait(ImageTaskState& tasks, const PortraitRequest& params);

// The record, or null for an unknown id.
vx::Json get_image_status(const ImageTaskState& tasks, std::string_view task_id);

void fail_image_task(ImageTaskState& tasks, std::string_view task_id, std::string message);

// One job from start to end: the worker at flux_worker_path(), run in the
// data home with VEXLUME_MODELS_DIR and VEXLUME_OUTPUT_DIR, fed the init
// line, the job and the shutdown line. The outcome is only in the record.
// Images whose file is missing or empty after the exit are dropped; a task
// left with none fails.
void run_flux_worker(const std::string& task_id, const vx::Json& job, ImageTaskState tasks);

}  // namespace generate
}  // namespace vx::app
