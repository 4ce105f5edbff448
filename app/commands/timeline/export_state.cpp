// The task table, the cancel set and the two editor events.
#include "vx/timeline/export_state.h"

#include "vx/timeline/timeline_messages.h"

#include <cmath>

namespace vx::app::timeline {

// The state is "running" from the start, even while the message still says the task is queued.
TaskProgress new_export_task(std::string task_id) {
    return TaskProgress{std::move(task_id), "running", 0.0, std::string(msg::kQueued), std::nullopt, std::nullopt};
}

void ExportTasks::put(TaskProgress record) {
    std::lock_guard lock(mu_);
    // The id is copied first because the record it belongs to is moved in the same call. A record
    // already stored under that id is replaced.
    auto id = record.taskId;
    tasks_.insert_or_assign(std::move(id), std::move(record));
}

// Returns a copy, so the caller never holds a reference into the guarded map.
std::optional<TaskProgress> ExportTasks::get(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return std::nullopt;
    return it->second;
}

// An unknown id is ignored rather than created, here and in the three closing methods below.
void ExportTasks::set_progress(const std::string& id, double progress, std::string msg) {
    std::lock_guard lock(mu_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return;
    it->second.progress = progress;
    it->second.msg = std::move(msg);
}

void ExportTasks::finish(const std::string& id, VideoInfo result) {
    std::lock_guard lock(mu_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return;
    it->second.state = "done";
    it->second.progress = 1.0;
    it->second.msg = std::string(msg::kDone);
    it->second.result = std::move(result);
}

// Progress stays where it was, unlike in finish(), which sets it to 1.
void ExportTasks::cancel(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return;
    it->second.state = "cancelled";
    it->second.msg = std::string(msg::kCancelled);
}

void ExportTasks::fail(const std::string& id, const std::string& message) {
    std::lock_guard lock(mu_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return;
    it->second.state = "failed";
    it->second.msg = message;
    it->second.error = message;
}

// Remembering the id covers exports that have not attached yet; stopping the sources covers those
// running. Stop callbacks run on this thread with the mutex held, so they must not call back into
// this object.
void ExportCancels::request(const std::string& id) {
    std::lock_guard lock(mu_);
    ids_.insert(id);
    auto [from, to] = running_.equal_range(id);
    for (auto it = from; it != to; ++it) it->second.request_stop();
}

bool ExportCancels::contains(const std::string& id) const {
    std::lock_guard lock(mu_);
    return ids_.contains(id);
}

void ExportCancels::erase(const std::string& id) {
    std::lock_guard lock(mu_);
    ids_.erase(id);
}

std::stop_source ExportCancels::attach(const std::string& id) {
    std::stop_source source;
    std::lock_guard lock(mu_);
    // Checked under the same lock as the registration, so a cancel is either found in the set here
    // or finds the source in running_; none can slip between.
    if (ids_.contains(id)) source.request_stop();
    // The stored copy shares its stop state with the returned source, so request() reaches the
    // caller's tokens.
    running_.emplace(id, source);
    return source;
}

// Several runs may share an id, so the entry is picked by comparing stop states; the others stay
// registered.
void ExportCancels::detach(const std::string& id, const std::stop_source& source) {
    std::lock_guard lock(mu_);
    auto [from, to] = running_.equal_range(id);
    for (auto it = from; it != to; ++it)
        if (it->second == source) {
            running_.erase(it);
            return;
        }
}

void ExportContext::progress(double fraction, std::string msg) const {
    Json payload = Json::object();
    payload["taskId"] = task_id;
    // JSON has no NaN or infinity, so such a fraction is sent as null.
    payload["progress"] = std::isfinite(fraction) ? Json(fraction) : Json(nullptr);
    // Copied, not moved, because the task record takes the text below.
    payload["msg"] = msg;
    app.emit(kProgressEvent, std::move(payload));
    tasks->set_progress(task_id, fraction, std::move(msg));
}

void ExportContext::done(std::string_view state, const std::optional<std::string>& path) const {
    Json payload = Json::object();
    payload["taskId"] = task_id;
    payload["state"] = std::string(state);
    payload["path"] = path ? Json(*path) : Json(nullptr);
    app.emit(kDoneEvent, std::move(payload));
}

}  // namespace vx::app::timeline
