// The trainer process of the LoRA and voice training jobs.
#include "vx/train/trainer_run.h"

#include "vx/data_dirs.h"
#include "vx/flow/workers/worker_io.h"
#include "vx/flow/workers/worker_slot.h"
#include "vx/paths.h"
#include "vx/process.h"
#include "vx/shell/housekeeping.h"
#include "vx/train/train_messages.h"
#include "vx/utf8.h"
#include "vx/uuid.h"

#include <fmt/format.h>

#include <fstream>

namespace fs = std::filesystem;

namespace vx::app::train {

namespace {

bool non_empty_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && fs::file_size(path, ec) > 0 && !ec;
}

std::unexpected<std::string> cancelled() { return std::unexpected(std::string(msg::kTrainCancelled)); }

}  // namespace

std::expected<void, std::string> run_trainer(const TrainerRun& run, records::TrainReporter& reporter,
                                             std::stop_token stop) {
    const fs::path work = run.work_root / vx::uuid_v4();
    auto active = active_work_dirs().hold(work);
    std::error_code ec;
    vx::paths::create_dirs(work, ec);
    const fs::path log = work / "stderr.log";
    const bool logged = std::ofstream(log, std::ios::out | std::ios::trunc).good();

    auto slot = acquire_worker_slot(run.label, "", path_text(run.program), true, stop);
    if (!slot) {
        if (stop.stop_requested()) return cancelled();
        return std::unexpected(std::move(slot.error()));
    }

    ProcessOptions o;
    o.argv.push_back(run.program.string());
    o.argv.insert(o.argv.end(), run.args.begin(), run.args.end());
    o.cwd = vx::paths::data_home_dir();
    o.stdin_mode = StdinMode::Null;
    o.stdout_to = Output::pipe();
    o.stderr_to = logged ? Output::file(log) : Output::null();
    auto child = Process::start(std::move(o));
    if (!child) return std::unexpected(fmt::format(msg::kStartTrainerFailed, child.error()));
    const auto pid = static_cast<uint32_t>(child->pid());
    reporter.on_trainer_started(pid);
    track_worker_process(*slot, pid);

    // stdout is the trainer's log: read to its end whatever it holds, so the
    // trainer never blocks on a full pipe and a late finish line is seen.
    bool finished = false;
    for (;;) {
        auto line = child->read_line(no_deadline, stop);
        if (!line) {
            if (line.error() == ReadError::Eof) break;
            child->kill_tree();
            return cancelled();
        }
        if (!line->empty() && line->back() == '\r') line->pop_back();
        if (line->empty()) continue;
        if (reporter.is_cancelled()) {
            child->kill_tree();
            return cancelled();
        }
        const std::string text = vx::utf8::lossy(*line);
        const TrainLineReading r = run.read(text);
        if (r.step)
            reporter.on_progress({r.progress, r.step->loss, r.step_text, std::pair{r.step->step, r.step->total}});
        if (r.phase) reporter.on_progress({std::nullopt, std::nullopt, *r.phase, std::nullopt});
        finished = finished || r.done;
    }
    auto status = child->wait(no_deadline, stop);  // without a deadline only a stop ends it early
    if (!status) {
        child->kill_tree();
        return cancelled();
    }
    if (reporter.is_cancelled()) return cancelled();
    // The marker alone is not enough: a trainer that crashed after it, or
    // printed it without writing, has trained nothing usable.
    if (!finished || !non_empty_file(run.weights))
        return std::unexpected(fmt::format(msg::kTrainerUnfinished, flow::exit_code_text(*status), path_text(log)));
    return {};
}

}  // namespace vx::app::train
