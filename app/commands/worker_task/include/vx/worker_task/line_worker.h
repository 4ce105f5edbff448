// One run of a command worker that speaks JSON lines: the worker slot (GPU
// gate), stderr into the task's log, the process bound to the slot, every
// input line written at once by a writer thread (stdin stays open until the
// exit), stdout read line by line with each reply object handed to the
// feature, the rest drained to the end, then the wait. The worker is started
// on the long-lived spawner thread, so it dies with the program.
#pragma once

#include "vx/flow/workers/worker_slot.h"
#include "vx/json.h"
#include "vx/process.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vx::app::worker_task {

struct LineWorker {
    std::string worker;   // the slot's worker name ("flux")
    std::string task_id;  // the slot's execution id
    std::filesystem::path exe;
    std::vector<std::string> args;
    std::filesystem::path cwd;           // the data home
    std::vector<std::string> extra_env;  // "NAME=value", beside the allow-listed environment
    std::filesystem::path log;           // created empty (its folder too); stderr goes there; empty: the null device
    std::vector<std::string> lines;      // input lines, each written with "\n"
    bool gpu = true;
    std::string label = "worker";  // names the program in the start failure
};

// Called with each stdout reply object (vx::app::flow::reply_object) in
// order; returns true when the line decided the task, after which the rest of
// stdout is drained unread. A line that is not UTF-8, or longer than the line
// cap (the worker is then killed), ends the reading as well.
using ReplyHandler = std::function<bool(const vx::Json& reply)>;

// The worker after its exit. The slot is still held, so the feature writes
// its final record before the GPU is given back by dropping this.
struct LineWorkerExit {
    std::optional<ExitStatus> status;
    WorkerSlot slot;
    std::optional<std::string> write_error;  // the system's text when the input lines were not all written
};

// Fails, with nothing left running, with the slot's text or "启动 {label} 失败: {}".
std::expected<LineWorkerExit, std::string> run_line_worker(const LineWorker& job, const ReplyHandler& on_reply);

// The longest stdout line read as a reply.
inline constexpr std::size_t kMaxReplyLine = std::size_t{16} << 20;

}  // namespace vx::app::worker_task
