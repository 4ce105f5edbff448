// Image generation tasks on the worker task frame: the check and the record
// at the start, the FLUX worker's job lines, its replies ({"status":"error"}
// ends the reading; every "outputs" line replaces the images) and the final
// record, which keeps only images whose file exists and is not empty.
#include "vx/generate/image_tasks.h"

#include "vx/generate/generate_messages.h"
#include "vx/models/manifest.h"
#include "vx/paths.h"
#include "vx/shell/housekeeping.h"
#include "vx/shell/output_dirs.h"
#include "vx/worker_task/line_worker.h"
#include "vx/worker_task/worker_paths.h"

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace vx::app::generate {

namespace {

using records::ImageItem;
using records::ImageTask;

// Written as record text first, so reals keep their 32-bit shortest digits
// and non-finite ones become null.
template <class Request>
vx::Json job_of(std::string_view cmd, const Request& request) {
    // The command word goes in before the fields are copied. A request field that was itself named
    // "cmd" would overwrite it in the loop below.
    vx::Json job = {{"cmd", std::string(cmd)}};
    // value() relies on to_json_text writing text that parses; there is no error path for a
    // request here.
    vx::Json fields = vx::json::parse(to_json_text(request)).value();
    for (auto& [key, value] : fields.items()) job[key] = std::move(value);
    return job;
}

// The common start of the three commands. It returns as soon as the task is handed over, so
// whatever goes wrong with the worker later shows up in the record and not in this result.
template <class Request>
std::expected<vx::Json, std::string> start(ImageTaskState& tasks, const Request& params) {
    // The trimmed text serves this test alone. The check comes before an id is made, so a refused
    // call leaves no record behind.
    if (paths::trim_white_space(params.prompt).empty()) return std::unexpected(std::string(msg::kEmptyPrompt));
    ImageTask record;
    record.taskId = worker_task::new_task_id();
    record.status = worker_task::kRunning;
    record.phase = worker_task::kStarting;
    // The lambda owns its id, its job and its copy of the table state, since the caller's params
    // may be gone when the worker runs. The copy of tasks must reach the same table as the
    // original, or status calls would not see the updates.
    return worker_task::start_task(tasks, record, "flux " + record.taskId,
                                   [id = record.taskId, job = flux_job(params), tasks] {
                                       run_flux_worker(id, job, tasks);
                                   });
}

}  // namespace

// start calls flux_job by the type of the request, so a new kind of request needs its own overload
// here with the command word the worker expects.
vx::Json flux_job(const T2IRequest& request) { return job_of("t2i", request); }
vx::Json flux_job(const I2IRequest& request) { return job_of("i2i", request); }
vx::Json flux_job(const PortraitRequest& request) { return job_of("portrait", request); }

std::expected<vx::Json, std::string> generate_image(ImageTaskState& tasks, const T2IRequest& params) {
    return start(tasks, params);
}
std::expected<vx::Json, std::string> image_to_image(ImageTaskState& tasks, const I2IRequest& params) {
    return start(tasks, params);
}
std::expected<vx::Json, std::string> generate_portrait(ImageTaskState& tasks, const PortraitRequest& params) {
    return start(tasks, params);
}

vx::Json get_image_status(const ImageTaskState& tasks, std::string_view task_id) {
    return worker_task::status_reply(tasks, task_id);
}

void fail_image_task(ImageTaskState& tasks, std::string_view task_id, std::string message) {
    worker_task::fail_task(tasks, task_id, std::move(message));
}

void run_flux_worker(const std::string& task_id, const vx::Json& job, ImageTaskState tasks) {
    const fs::path exe = worker_task::flux_worker_path();
    std::error_code ec;
    (void)fs::status(exe, ec);
    // This tests just that the path can be queried. A file that exists but cannot be run gets past
    // it and is left to run_line_worker.
    if (ec) return fail_image_task(tasks, task_id, fmt::format(msg::kFluxMissing, exe.string()));

    worker_task::LineWorker worker;
    worker.worker = "flux";
    worker.task_id = task_id;
    worker.exe = exe;
    worker.cwd = paths::data_home_dir();
    worker.extra_env = {"VEXLUME_MODELS_DIR=" + models::models_dir().string(),
                        "VEXLUME_OUTPUT_DIR=" + output_dir().string()};
    worker.log = worker_task::task_work_dir("flux", task_id) / "stderr.log";
    // The output clean-up leaves the task's work folder alone while it runs.
    const auto held = active_work_dirs().hold(worker.log.parent_path());
    worker.lines = {R"({"cmd":"init"})", vx::json::write(job), R"({"cmd":"shutdown"})"};

    bool outputs = false;
    auto ended = worker_task::run_line_worker(worker, [&](const vx::Json& reply) {
        // A status other than "error" falls through to the outputs test, and a line with neither
        // is skipped. Returning true stops the reading, but the code after the run still executes.
        if (auto s = reply.find("status"); s != reply.end() && *s == "error") {
            auto m = reply.find("message");
            fail_image_task(tasks, task_id,
                            m != reply.end() && m->is_string() ? m->get<std::string>() : std::string(msg::kWorkerInternal));
            return true;
        }
        if (auto o = reply.find("outputs"); o != reply.end() && o->is_array()) {
            auto images = records::generated_images_from_json(*o);
            tasks.update(task_id, [&](ImageTask& r) {
                r.images = std::move(images);
                r.phase = msg::kGenerated;
            });
            outputs = true;
        }
        return false;
    });
    // This is for a run that itself failed, for example one that was refused the GPU; its text
    // becomes the task's error. A worker that merely dies early does not end here but in the
    // no-result branch below.
    if (!ended) return fail_image_task(tasks, task_id, std::move(ended.error()));

    // After the exit, so files still being written are complete.
    std::vector<ImageItem> kept;
    // The order of the images is kept. If the second of three files is missing, the first and
    // third remain and the task still completes.
    if (auto record = tasks.find(task_id))
        for (auto& image : record->images)
            if (worker_task::output_file_present(image.path)) kept.push_back(std::move(image));
    const std::string log = worker.log.string();
    tasks.update(task_id, [&](ImageTask& r) {
        r.images = std::move(kept);
        // Surviving images win over an error reply that came after them: outputs with a.png
        // followed by an error "late" first marks the task failed, then this branch makes it
        // completed, and the error text "late" stays in the record.
        if (outputs && !r.images.empty()) {
            r.status = worker_task::kCompleted;
            r.phase = worker_task::kDone;
        } else if (r.status == worker_task::kRunning) {
            // The running test protects an error that the worker has already reported from being
            // replaced by the general no-result text. The phase is left as it was, which shows
            // whether an outputs line had arrived.
            r.status = worker_task::kFailed;
            r.error = fmt::format(msg::kNoResult, log);
        }
    });
}

}  // namespace vx::app::generate
