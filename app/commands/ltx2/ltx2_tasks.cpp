// LTX-2 video tasks on the worker task frame: the checks and the record at
// the start, the job line of either form, the worker's replies
// ({"status":"error"} ends the reading; an "output" line marks the video
// generated) and the final record, which is completed only when the video
// file is there after the exit.
#include "vx/ltx2/ltx2_tasks.h"

#include "vx/data_dirs.h"
#include "vx/ltx2/ltx2_messages.h"
#include "vx/models/manifest.h"
#include "vx/paths.h"
#include "vx/prompt/prompt.h"
#include "vx/shell/housekeeping.h"
#include "vx/worker_task/line_worker.h"
#include "vx/worker_task/worker_paths.h"

#include <fmt/format.h>

#include <cmath>

namespace fs = std::filesystem;

namespace vx::app::ltx2 {

namespace {

using records::Ltx2Task;

// JSON has no NaN or infinity, so such a value is sent as null, just like an absent one.
vx::Json real_or_null(std::optional<double> v) { return v && std::isfinite(*v) ? vx::Json(*v) : vx::Json(nullptr); }
vx::Json text_or_null(const std::optional<std::string>& v) { return v ? vx::Json(*v) : vx::Json(nullptr); }

// The error_code overload keeps a failed lookup from throwing. Just the error is looked at, not
// the kind of entry, so a directory passes as well.
bool file_info_readable(const fs::path& p) {
    std::error_code ec;
    (void)fs::status(p, ec);
    return !ec;
}

}  // namespace

// Keys are written in the order they are added here, which is why the chain keys are inserted
// between frames and steps.
vx::Json ltx2_job(const Ltx2Request& r, const std::string& video_path) {
    // An absent count, 0 and 1 all give the single "t2v" form; 2 is the first value that gives
    // "chain".
    const bool chain = r.segments && *r.segments > 1;
    vx::Json job = {{"cmd", chain ? "chain" : "t2v"},
                    {"prompt", r.prompt},
                    {"negative_prompt", r.negativePrompt.value_or("")},
                    {"width", r.width.value_or(1024)},
                    {"height", r.height.value_or(1536)},
                    {"frames", r.frames.value_or(121)}};
    if (chain) {
        job["segments"] = *r.segments;
        job["motion_tail"] = r.motionTail.value_or(17);
    }
    job["steps"] = r.steps.value_or(8);
    // The default replaces just an absent guidance: a NaN that was sent gets past value_or and
    // becomes null, not 3.0.
    job["guidance_scale"] = real_or_null(r.guidance.value_or(3.0));
    job["source_image"] = text_or_null(r.sourceImage);
    // A chain line has no place for strength and loras, so values set for them in such a request
    // are dropped here.
    if (!chain) {
        job["strength"] = real_or_null(r.strength);
        job["loras"] = r.loras;
    }
    job["output"] = video_path;
    return job;
}

// The prompt is rewritten before it is checked, so an optimiser result is held to the same rule as
// a typed prompt. Each failure returns before start_task, which is what keeps a refused request
// out of the table.
std::expected<vx::Json, std::string> generate_ltx2(const kernel::Kernel& kernel, Ltx2State& tasks,
                                                   Ltx2Request params) {
    // Both the switch and a raw text are needed. A raw text of blanks alone leaves prompt and
    // negativePrompt as they were sent.
    if (params.autoOptimize.value_or(false) && params.rawPrompt) {
        const std::string_view raw = paths::trim_white_space(*params.rawPrompt);
        if (!raw.empty()) {
            // The optimiser is given the trimmed raw text, not params.prompt, and its two results
            // replace both prompts of the request.
            auto optimized = prompt::optimize_prompt(kernel, std::string(raw), params.negativePrompt.value_or(""), 42);
            if (!optimized) return std::unexpected(std::move(optimized.error()));
            params.prompt = std::move(optimized->positive);
            params.negativePrompt = std::move(optimized->negative);
        }
    }
    // Trimming serves this test alone; the prompt itself goes into the job with its blanks kept.
    if (paths::trim_white_space(params.prompt).empty()) return std::unexpected(std::string(msg::kEmptyPrompt));
    if (params.sourceImage && !file_info_readable(*params.sourceImage))
        return std::unexpected(fmt::format(msg::kSourceMissing, *params.sourceImage));

    Ltx2Task record;
    record.taskId = worker_task::new_task_id();
    record.status = worker_task::kRunning;
    record.phase = worker_task::kStarting;
    // An outPath that is present but empty is kept as it is; the default path is for an absent
    // one.
    record.videoPath = params.outPath ? *params.outPath : worker_task::ltx2_default_output_path(record.taskId);
    const fs::path exe = worker_task::task_worker_exe(kernel, "ltx2");
    if (!file_info_readable(exe)) return std::unexpected(fmt::format(msg::kWorkerMissing, exe.string()));

    std::error_code ec;
    vx::paths::create_dirs(worker_task::task_work_dir("ltx2", record.taskId), ec);
    // The job and the final file check get the same path string, so the file looked for is the one
    // the worker was told to write. The run owns its values because the background task outlives
    // this call.
    Ltx2Run run{record.taskId, exe, ltx2_job(params, record.videoPath), record.videoPath};
    return worker_task::start_task(tasks, record, "ltx2 " + record.taskId,
                                   [run = std::move(run), tasks] { run_ltx2_worker(run, tasks); });
}

vx::Json get_ltx2_status(const Ltx2State& tasks, std::string_view task_id) {
    return worker_task::status_reply(tasks, task_id);
}

void fail_ltx2_task(Ltx2State& tasks, std::string_view task_id, std::string message) {
    worker_task::fail_task(tasks, task_id, std::move(message));
}

// Runs in the background and returns nothing: every outcome is told through the task's record.
void run_ltx2_worker(const Ltx2Run& run, Ltx2State tasks) {
    worker_task::LineWorker worker;
    worker.worker = "ltx2";
    worker.task_id = run.task_id;
    worker.exe = run.exe;
    // A relative output path is resolved by the worker against this folder, so it has to be the
    // data home.
    worker.cwd = paths::data_home_dir();
    worker.extra_env = {"VEXLUME_LTX2_GEMMA_DEVICE=cpu", "VEXLUME_LTX2_MAX_RESIDENT_GB=12",
                        "VEXLUME_LTX_DEBUG_DISABLE_AUDIO_BRANCH=1", "VEXLUME_LTX2_DISABLE_AUDIO_CONDITIONING=1"};
    worker.log = worker_task::task_work_dir("ltx2", run.task_id) / "stderr.log";
    // The output clean-up leaves the task's work folder alone while it runs.
    const auto held = active_work_dirs().hold(worker.log.parent_path());
    // All input is fixed before the run, with shutdown already behind the job, so no reply has to
    // be answered.
    worker.lines = {vx::json::write(vx::Json{{"cmd", "init"}, {"model_dir", (models::models_dir() / "ltx-2").string()}}),
                    vx::json::write(run.job), R"({"cmd":"shutdown"})"};

    bool output = false;
    auto ended = worker_task::run_line_worker(worker, [&](const vx::Json& reply) {
        // A reply that is not an object, such as [1], matches neither this test nor the one for
        // "output" and is passed over.
        if (auto s = reply.find("status"); s != reply.end() && *s == "error") {
            auto m = reply.find("message");
            fail_ltx2_task(tasks, run.task_id,
                           m != reply.end() && m->is_string() ? m->get<std::string>() : std::string(msg::kWorkerInternal));
            return true;
        }
        // The key alone counts, whatever its value; the file check after the exit decides whether
        // there is a video.
        if (reply.contains("output")) {
            tasks.update(run.task_id, [](Ltx2Task& r) { r.phase = msg::kGenerated; });
            output = true;
        }
        return false;
    });
    if (!ended) return fail_ltx2_task(tasks, run.task_id, std::move(ended.error()));

    // Both halves are needed: a file left at the same path by an earlier run must not pass for
    // this run's result.
    const bool present = output && worker_task::output_file_present(run.video_path);
    const std::string log = worker.log.string();
    // The test for a running status keeps the message that an error reply has already stored;
    // without it the general text would replace the worker's own.
    tasks.update(run.task_id, [&](Ltx2Task& r) {
        if (present) {
            r.status = worker_task::kCompleted;
            r.phase = worker_task::kDone;
        } else if (r.status == worker_task::kRunning) {
            r.status = worker_task::kFailed;
            r.error = fmt::format(msg::kNoResult, log);
        }
    });
}

}  // namespace vx::app::ltx2
