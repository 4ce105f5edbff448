// The task tables of the worker commands and the two command shapes on them:
// generate (insert the new "running" record, start the background task,
// answer the whole record) and status (a copy of the record, or null). A
// table is a shared handle: the background task keeps its own copy.
#pragma once

#include "vx/events/events.h"
#include "vx/json.h"
#include "vx/record.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vx::app::worker_task {

inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kStarting = "启动中";
inline constexpr std::string_view kDone = "完成";

// Task id -> record behind one mutex, held for one insert, copy or update and
// never across a wait. Records are never removed. Copies share the map.
template <class Record>
class TaskTable {
public:
    // Stores the record under the id, replacing one stored there.
    void insert(const std::string& id, Record record) {
        std::lock_guard lock(shared_->mu);
        shared_->map.insert_or_assign(id, std::move(record));
    }
    std::optional<Record> find(std::string_view id) const {
        std::lock_guard lock(shared_->mu);
        auto it = shared_->map.find(std::string(id));
        if (it == shared_->map.end()) return std::nullopt;
        return it->second;
    }
    // Runs fn on the record under the lock; false for an unknown id.
    bool update(std::string_view id, const std::function<void(Record&)>& fn) {
        std::lock_guard lock(shared_->mu);
        auto it = shared_->map.find(std::string(id));
        if (it == shared_->map.end()) return false;
        fn(it->second);
        return true;
    }

private:
    struct Shared {
        std::mutex mu;
        std::unordered_map<std::string, Record> map;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// A new task id: a random version-4 UUID, lower case, 36 characters.
std::string new_task_id();

// Status "failed" and the error text; the phase and the results stay. An
// unknown id changes nothing.
template <class Record>
void fail_task(TaskTable<Record>& table, std::string_view id, std::string message) {
    table.update(id, [&](Record& r) {
        r.status = kFailed;
        r.error = std::move(message);
    });
}

// The generate shape: inserts `record` (already "running"/"启动中"), starts
// `work` as background work named `name`, answers the record.
template <class Record>
Json start_task(TaskTable<Record>& table, const Record& record, std::string name,
                std::move_only_function<void()> work) {
    table.insert(record.taskId, record);
    spawn_background(std::move(name), std::move(work));
    return to_json_value(record);
}

// The status shape: the record's JSON, or null for an unknown id.
template <class Record>
Json status_reply(const TaskTable<Record>& table, std::string_view id) {
    auto record = table.find(id);
    return record ? to_json_value(*record) : Json(nullptr);
}

}  // namespace vx::app::worker_task
