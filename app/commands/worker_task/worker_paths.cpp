// Worker locations and task folders under the data home.
#include "vx/worker_task/worker_paths.h"

#include "vx/flow/workers/run_context.h"
#include "vx/models/manifest.h"
#include "vx/paths.h"
#include "vx/shell/output_dirs.h"

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace vx::app::worker_task {

// Turns worker names, features and task ids into paths, and tests what lies at a path. A
// configured executable wins over the built-in one, and nothing here checks that the chosen file
// exists; launch_oneshot_task does that with metadata_readable. Task files go under the output
// folder, named by the task id or its first eight characters.
fs::path task_worker_exe(const flow::SettingLookup& setting, std::string_view worker) {
    if (auto key = flow::worker_setting_key(worker)) {
        // An empty lookup is not called and counts as no setting.
        auto value = setting ? setting(*key) : std::nullopt;
        if (value && !value->empty()) return fs::path(*value);
    }
    return flow::builtin_worker_exe(paths::data_home_dir(), worker);
}

fs::path task_worker_exe(const kernel::Kernel& kernel, std::string_view worker) {
    // The lambda borrows `kernel` only for the duration of this call.
    return task_worker_exe([&](std::string_view key) { return kernel.config_value(key); }, worker);
}

fs::path task_work_dir(std::string_view feature, std::string_view task_id) {
    return output_dir() / fmt::format("{}_work", feature) / std::string(task_id);
}

fs::path default_output_path(std::string_view prefix, std::string_view task_id, std::string_view extension) {
    // An id shorter than eight characters is used whole.
    return output_dir() / fmt::format("{}_{}.{}", prefix, task_id.substr(0, 8), extension);
}

fs::path flux_worker_path() { return flow::builtin_worker_exe(paths::data_home_dir(), "flux"); }
fs::path ltx2_worker_default_path() { return flow::builtin_worker_exe(paths::data_home_dir(), "ltx2"); }
fs::path prompt_worker_default_path() { return flow::builtin_worker_exe(paths::data_home_dir(), "prompt"); }
fs::path prompt_model_default_dir() { return models::models_dir() / "prompt-llm"; }

std::string ltx2_default_output_path(std::string_view task_id) {
    return default_output_path("ltx2", task_id, "mp4").string();
}

// Follows symbolic links, so a link to nothing fails; a folder passes, since only the error
// matters and not the file type.
bool metadata_readable(const fs::path& path) {
    std::error_code ec;
    (void)fs::status(path, ec);
    return !ec;
}

bool output_file_present(const std::string& path) {
    if (path.empty()) return false;
    const fs::path p = paths::in_data_home(path);
    std::error_code ec;
    // A failed file_size returns a huge number, so the size test alone would accept a file that
    // vanished after the first check.
    return fs::is_regular_file(p, ec) && fs::file_size(p, ec) > 0 && !ec;
}

}  // namespace vx::app::worker_task
