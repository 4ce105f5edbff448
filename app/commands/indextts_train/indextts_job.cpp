// The IndexTTS fine-tuning job: its work folder, the three trainer runs
// (each holding the GPU slot only while it runs, stdout read as progress to
// its end), the voice export, and the start command's background task.
#include "vx/events/events.h"
#include "vx/data_dirs.h"
#include "vx/flow/workers/worker_io.h"
#include "vx/flow/workers/worker_slot.h"
#include "vx/indextts_train/indextts_train.h"
#include "vx/indextts_train/indextts_train_messages.h"
#include "vx/paths.h"
#include "vx/process.h"
#include "vx/shell/housekeeping.h"
#include "vx/shell/output_dirs.h"
#include "vx/utf8.h"
#include "vx/uuid.h"

#include <fmt/format.h>

#include <fstream>
#include <functional>

namespace fs = std::filesystem;

namespace vx::app::indextts_train {

using train::path_text;

namespace {

using LineHandler = std::function<void(const std::string&)>;

// One trainer run; its stderr replaces the log's content.
std::expected<void, std::string> run_train_worker_step(const fs::path& program, std::vector<std::string> args,
                                                       const fs::path& log, TrainSink& sink,
                                                       const LineHandler& on_line, std::stop_token stop) {
    // Empties the log and at the same time tests that it can be written; if not, the trainer runs
    // with its stderr discarded. As the steps share one log, it holds the output of the latest
    // step alone.
    const bool logged = std::ofstream(log, std::ios::out | std::ios::trunc).good();
    // The slot is a local, so every return below gives it back, and the next step has to wait for
    // it again.
    auto slot = acquire_worker_slot("indextts-train", "", path_text(program), true, stop);
    if (!slot) {
        // A stop during the wait is told apart from a real slot failure, so it reads as a
        // cancellation.
        if (stop.stop_requested()) return std::unexpected(std::string(msg::kCancelled));
        return std::unexpected(std::move(slot.error()));
    }

    ProcessOptions o;
    // The argument lists come without the program, so it is put in front here.
    o.argv.push_back(program.string());
    o.argv.insert(o.argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    o.cwd = vx::paths::data_home_dir();
    // The trainer gets its input from its arguments; a read from stdin meets end of file instead
    // of waiting.
    o.stdin_mode = StdinMode::Null;
    o.stdout_to = Output::pipe();
    o.stderr_to = logged ? Output::file(log) : Output::null();
    auto child = Process::start(std::move(o));
    if (!child) return std::unexpected(fmt::format(msg::kStartFailed, child.error()));
    const auto pid = static_cast<uint32_t>(child->pid());
    sink.on_trainer_started(pid);
    track_worker_process(*slot, pid);

    // Read to the end even past a bad line, so the trainer never blocks on a
    // full pipe and its exit is always seen.
    for (;;) {
        // The stop token ends this read even while the trainer is silent, whereas the sink's
        // cancel flag is looked at only after a line arrives.
        auto line = child->read_line(no_deadline, stop);
        if (!line && line.error() == ReadError::Stopped) {
            child->kill_tree();
            return std::unexpected(std::string(msg::kCancelled));
        }
        // The end of the output, or another read error, is no verdict; the exit status below
        // decides.
        if (!line) break;
        if (sink.is_cancelled()) {
            child->kill_tree();
            return std::unexpected(std::string(msg::kCancelled));
        }
        // Extract and export pass an empty handler: their lines are read and dropped.
        if (on_line) on_line(vx::utf8::lossy(*line));
    }
    // Closing stdout does not mean the process has ended, so the wait must also answer to a stop.
    auto status = child->wait(no_deadline, stop);
    if (!status && status.error() == WaitError::Stopped) {
        child->kill_tree();
        return std::unexpected(std::string(msg::kCancelled));
    }
    if (!status) return std::unexpected(fmt::format(msg::kWaitFailed, status.error() == WaitError::TimedOut ? "timed out" : "stopped"));
    // A cancel that came after the last line still wins, even over a successful exit.
    if (sink.is_cancelled()) return std::unexpected(std::string(msg::kCancelled));
    if (!status->success())
        return std::unexpected(fmt::format(msg::kWorkerExit, flow::exit_code_text(*status), path_text(log)));
    return {};
}

void report(TrainSink& sink, std::string_view phase, std::optional<float> progress = std::nullopt) {
    sink.on_progress(TrainUpdate{progress, std::nullopt, phase, std::nullopt});
}

}  // namespace

std::expected<fs::path, std::string> indextts_train_job(const IndexttsTrainRequest& request, TrainSink& sink,
                                                        std::optional<train::TrainingNameHold> hold,
                                                        std::stop_token stop) {
    // The start command has made this check already, but it hands over the request and not the
    // plan, and the job can also be called directly.
    auto plan = check_indextts_train_request(request);
    if (!plan) return std::unexpected(plan.error());
    // A hold from the caller has to be used as it is: taking the same name a second time would be
    // refused.
    if (!hold) {
        auto taken = train::TrainingNameHold::take(plan->name);
        if (!taken) return std::unexpected(taken.error());
        hold.emplace(std::move(*taken));
    }

    // A new id for each job keeps repeated runs of one voice from sharing files.
    const fs::path work = output_dir() / "indextts_train_work" / vx::uuid_v4();
    auto active = active_work_dirs().hold(work);
    std::error_code ec;
    for (const char* sub : {"feats", "ckpt", "onnx"}) vx::paths::create_dirs(work / sub, ec);
    const fs::path log = work / "stderr.log";

    // Comes before the first run because the samples must be listed by then; the count goes into
    // the phase and later into the voice's settings.
    auto samples = write_indextts_manifest(plan->data_dir, work / "manifest.tsv");
    if (!samples) return std::unexpected(samples.error());
    report(sink, fmt::format(msg::kPhaseExtract, *samples));

    if (auto r = run_train_worker_step(plan->worker_exe, extract_args(*plan, request, work), log, sink, {}, stop); !r)
        return std::unexpected(r.error());
    // Extraction accounts for the first 0.3 of the bar, training for 0.3 to 0.9, and the
    // write-back is announced at 0.92.
    report(sink, msg::kPhaseExtracted, 0.3f);

    auto on_line = [&sink](const std::string& line) {
        auto step = parse_indextts_train_progress(line);
        if (!step) return;
        // Epoch 5 of 10 gives 0.3 + 0.6 * 0.5 = 0.6, and the last epoch gives 0.9. The lower bound
        // of 1 keeps a total of 0 from dividing by zero.
        const float progress = 0.3f + 0.6f * float(step->step) / float(std::max<uint32_t>(step->total, 1));
        const std::string phase = fmt::format(msg::kPhaseEpoch, step->step, step->total, step->loss);
        sink.on_progress(TrainUpdate{progress, step->loss, phase, std::pair{step->step, step->total}});
    };
    if (auto r = run_train_worker_step(plan->worker_exe, train_args(*plan, request, work), log, sink, on_line, stop); !r)
        return std::unexpected(r.error());

    const fs::path best = work / "ckpt" / "lora_best.safetensors";
    // A successful exit is not enough: without this file the export is not started.
    if (!fs::exists(best, ec)) return std::unexpected(fmt::format(msg::kNoBest, path_text(best)));
    report(sink, msg::kPhaseWriteBack, 0.92f);

    if (auto r = run_train_worker_step(plan->worker_exe, export_args(*plan, work), log, sink, {}, stop); !r)
        return std::unexpected(r.error());
    report(sink, msg::kPhaseAssemble);

    // Filled by position in the order of VoiceSettings. The name, epochs and lora_r come from the
    // checked plan, the rest straight from the request.
    const VoiceSettings settings{plan->name,    plan->epochs,        request.lr,  plan->lora_r,
                                 request.lora_alpha, request.text_weight, request.seed};
    // Reached only after all three runs have succeeded.
    if (auto r = export_indextts_voice(plan->voice_dir, plan->base_dir, plan->data_dir, work / "onnx", settings, *samples);
        !r)
        return std::unexpected(r.error());
    return plan->voice_dir;
}

std::expected<vx::Json, std::string> indextts_train_start(IndexttsTrainTable tasks, const IndexttsTrainRequest& request) {
    // Checked here too, so a bad request is refused in the reply itself and no task is recorded.
    auto plan = check_indextts_train_request(request);
    if (!plan) return std::unexpected(plan.error());
    // Taken before the task starts, so a second start for the same name is refused at once and not
    // later in the background.
    auto hold = train::TrainingNameHold::take(plan->name);
    if (!hold) return std::unexpected(hold.error());
    IndexttsTrainTask task;
    task.taskId = worker_task::new_task_id();
    task.status = worker_task::kRunning;
    task.phase = std::string(msg::kPhasePreparing);
    // Lets the front end show the total before the first epoch line arrives.
    task.epochs = plan->epochs;
    task.outDir = path_text(plan->voice_dir);
    const std::string id = task.taskId;
    // The closure copies the request because it outlives this call, and it is mutable because the
    // hold is moved out of it.
    return worker_task::start_task(tasks, task, fmt::format("indextts-train {}", id), [tasks, id, request, hold = std::move(*hold)]() mutable {
        IndexttsTaskSink sink(id, tasks);
        // The job owns the hold from here and drops it on its way out, so the name is free before
        // the final status is written. No stop token is passed, so the default one never asks for
        // a stop.
        auto result = indextts_train_job(request, sink, std::move(hold));
        tasks.update(id, [&](IndexttsTrainTask& t) {
            if (result) {
                t.status = worker_task::kCompleted;
                t.phase = std::string(msg::kPhaseDone);
                t.progress = 1.0f;
            } else {
                t.status = worker_task::kFailed;
                t.phase = std::string(msg::kPhaseFailed);
                // Progress is left alone here, so a failed task keeps the value it had reached.
                t.error = result.error();
            }
        });
    });
}

}  // namespace vx::app::indextts_train
