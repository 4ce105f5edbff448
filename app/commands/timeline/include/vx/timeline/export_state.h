// The export tasks of the process (SynthesisState): the task records by id
// and the cancel set, each behind its own mutex and each lock taken for one
// operation only, never both at once; and the events an export sends to the
// page ("editor://progress", "editor://done"). A cancel also stops the
// running exports of its id at once: their stop sources are kept with the
// cancel set, and every ffmpeg run of an export takes that stop token.
#pragma once

#include "vx/events/events.h"
#include "vx/records/reply_records.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vx::app {

namespace timeline {

using records::TaskProgress;
using records::VideoInfo;

inline constexpr std::string_view kProgressEvent = "editor://progress";
inline constexpr std::string_view kDoneEvent = "editor://done";

// The record of a task just registered: "running", "已排队", 0.
TaskProgress new_export_task(std::string task_id);

// Task records by id; a record is never removed, a new one replaces it.
class ExportTasks {
public:
    void put(TaskProgress record);
    std::optional<TaskProgress> get(const std::string& id) const;
    // Sets progress and message when the record exists.
    void set_progress(const std::string& id, double progress, std::string msg);
    // The ends of a task (no effect when the record is gone).
    void finish(const std::string& id, VideoInfo result);
    void cancel(const std::string& id);
    void fail(const std::string& id, const std::string& message);

private:
    mutable std::mutex mu_;
    std::map<std::string, TaskProgress> tasks_;
};

// The ids asked to stop, and the stop sources of the exports running now.
class ExportCancels {
public:
    // Adds the id and stops every running export of it.
    void request(const std::string& id);
    bool contains(const std::string& id) const;
    void erase(const std::string& id);
    // A running export's stop source; already stopped when the id is in the set.
    std::stop_source attach(const std::string& id);
    void detach(const std::string& id, const std::stop_source& source);

private:
    mutable std::mutex mu_;
    std::set<std::string> ids_;
    std::multimap<std::string, std::stop_source> running_;
};

// One export's view of the shared state: its id, the two tables and the
// app handle its events go through.
struct ExportContext {
    AppHandle app;
    std::string task_id;
    std::shared_ptr<ExportTasks> tasks;
    std::shared_ptr<ExportCancels> cancels;

    bool cancelled() const { return cancels->contains(task_id); }
    // Emits "editor://progress" (a non-finite fraction as null), then stores
    // fraction and message in the record.
    void progress(double fraction, std::string msg) const;
    // Emits "editor://done": state, and the path when done (else null).
    void done(std::string_view state, const std::optional<std::string>& path) const;
};

}  // namespace timeline

// The managed state of the timeline exports; the render jobs keep their own
// references to both tables.
struct SynthesisState {
    static constexpr std::string_view kStateName = "SynthesisState";
    std::shared_ptr<timeline::ExportTasks> tasks = std::make_shared<timeline::ExportTasks>();
    std::shared_ptr<timeline::ExportCancels> cancels = std::make_shared<timeline::ExportCancels>();
};

}  // namespace vx::app
