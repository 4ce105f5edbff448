// Where the worker commands find their worker executables and put a task's
// files: the configured path or the built-in location under the data home,
// the task's work folder and the default output file (pure path building),
// and whether a file a worker reported is there.
#pragma once

#include "vx/flow/workers/run_context.h"
#include "vx/kernel/kernel.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace vx::app::worker_task {

// The value of the worker's configuration key (kWorkerSettings) when present
// and not empty, used as it stands (untrimmed; a relative path is taken from
// the current folder); else the built-in location under the data home.
std::filesystem::path task_worker_exe(const flow::SettingLookup& setting, std::string_view worker);
std::filesystem::path task_worker_exe(const kernel::Kernel& kernel, std::string_view worker);

// <data home>/output/<feature>_work/<task id>: one task's folder.
std::filesystem::path task_work_dir(std::string_view feature, std::string_view task_id);
// <data home>/output/<prefix>_<first 8 characters of the id>.<extension>.
std::filesystem::path default_output_path(std::string_view prefix, std::string_view task_id,
                                          std::string_view extension);

// The built-in locations the generation commands name.
std::filesystem::path flux_worker_path();          // target/release/vexlume-flux-worker
std::filesystem::path ltx2_worker_default_path();  // worker/ltx2-worker/target/release/vexlume-ltx2-worker
std::filesystem::path prompt_worker_default_path();  // target/release/vexlume-prompt-worker
std::filesystem::path prompt_model_default_dir();  // models/prompt-llm
// output/ltx2_<id8>.mp4 as text.
std::string ltx2_default_output_path(std::string_view task_id);

// Whether the file system gives the metadata of `path` (something is there
// and may be looked at): the existence test of requests' input paths.
bool metadata_readable(const std::filesystem::path& path);

// A regular file of at least one byte; a relative path is the worker's,
// taken from its folder (the data home). Asked after the worker's exit, so
// a file still being written is complete.
bool output_file_present(const std::string& path);

}  // namespace vx::app::worker_task
