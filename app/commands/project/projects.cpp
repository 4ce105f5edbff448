// The project rows: create, list, read with the assets, merge an update,
// delete with the asset rows. Each statement runs on its own, as the kernel
// database runs them; no call wraps its statements in a transaction.
#include "vx/project/project.h"
#include "vx/project/project_messages.h"

#include "vx/cleanup/cleanup.h"
#include "vx/clock.h"
#include "vx/kernel/kernel_messages.h"
#include "vx/kernel/records.h"
#include "vx/records/plugin_records.h"
#include "vx/uuid.h"

#include <chrono>

namespace vx::app::project {

// Creates, reads, merges and deletes project rows, with failures returned as texts. Each command
// fetches the database from the kernel and fails if there is none. Reads of a whole row share
// kProjectRow, and find_project serves both the detail view and the reread after an update.
// Because the statements run one by one, a row can vanish between two of them, and a later failure
// does not undo an earlier write.
VX_RECORD_INSTANTIATE(ProjectDetail)

namespace {

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Only an absent value becomes NULL; an empty text is stored as an empty text.
kernel::SqlValue value_or_null(const std::optional<std::string>& v) {
    if (v) return *v;
    return nullptr;
}

const kernel::RowReader<kernel::ProjectRecord> kProjectRow = kernel::project_from_row;

// Has three outcomes that callers must tell apart: an error when the query failed, an empty
// optional when no row has the id, and otherwise the record.
Result<std::optional<kernel::ProjectRecord>> find_project(const kernel::Db& db, const std::string& id) {
    auto rows = kernel::db_query(db, kernel::sql::kProjectById, {id}, kProjectRow);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) return std::nullopt;
    return std::move(rows->front());
}

}  // namespace

Result<kernel::ProjectRecord> create_project(const kernel::Kernel& kernel, const CreateProjectRequest& request) {
    const auto db = kernel.db();
    if (!db) return fail(kernel::msg::kDatabaseNotAvailable);
    const std::string now = records::rfc3339_utc(vx::real_clock().system_now());
    std::string id = vx::uuid_v4();
    if (auto done = kernel::db_execute(*db, kernel::sql::kProjectInsert, {id, request.title, now}); !done)
        return std::unexpected(std::move(done.error()));
    // The record is put together from the values just sent, not read back. Its "draft" status and
    // the three empty fields therefore have to agree with what the insert statement stores. Both
    // times are the same value.
    return kernel::ProjectRecord{std::move(id), request.title, "draft", std::nullopt, std::nullopt, std::nullopt,
                                 now, now};
}

Result<std::vector<kernel::ProjectRecord>> list_projects(const kernel::Kernel& kernel) {
    const auto db = kernel.db();
    if (!db) return fail(kernel::msg::kDatabaseNotAvailable);
    return kernel::db_query(*db, kernel::sql::kProjectList, {}, kProjectRow);
}

// Path repair runs first so that the asset query returns the repaired paths. Its result is
// discarded on purpose, so a failed repair does not stop the project from being read.
Result<ProjectDetail> get_project(const kernel::Kernel& kernel, const std::string& id) {
    (void)cleanup::repair_asset_paths(kernel, cleanup::Repair::normalise);
    const auto db = kernel.db();
    if (!db) return fail(kernel::msg::kDatabaseNotAvailable);
    auto found = find_project(*db, id);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return fail(msg::kNoProject);
    auto assets = kernel::db_query(*db, kernel::sql::kProjectAssets, {id},
                                   kernel::RowReader<kernel::ProjectAsset>(kernel::project_asset_from_row));
    if (!assets) return std::unexpected(std::move(assets.error()));
    return ProjectDetail{std::move(**found), std::move(*assets)};
}

Result<kernel::ProjectRecord> update_project(const kernel::Kernel& kernel, const UpdateProjectRequest& request) {
    const auto db = kernel.db();
    if (!db) return fail(kernel::msg::kDatabaseNotAvailable);
    const std::string now = records::rfc3339_utc(vx::real_clock().system_now());
    auto stored = kernel::db_query(*db, kernel::sql::kProjectEditSnapshot, {request.id},
                                   kernel::RowReader<kernel::ProjectEditSnapshot>(kernel::project_snapshot_from_row));
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (stored->empty()) return fail(msg::kNoProject);
    // The stored values fill in for whatever the request leaves out, as the statement below takes
    // a value for each editable column.
    kernel::ProjectEditSnapshot s = std::move(stored->front());
    // Absent keeps the stored value, while an empty text replaces it: with "s1" stored, no value
    // gives "s1" and "" gives "". A column that has a value can thus be emptied but not set back
    // to NULL by an update.
    auto merge = [](const std::optional<std::string>& given, std::optional<std::string> kept) {
        return given ? given : kept;
    };
    // The values are bound by position, so their order must follow the placeholders of the update
    // statement.
    const kernel::SqlParams params = {request.title.value_or(s.title),
                                      value_or_null(merge(request.script_text, s.script_text)),
                                      value_or_null(merge(request.timeline_json, s.timeline_json)),
                                      value_or_null(merge(request.cover_path, s.cover_path)),
                                      request.status.value_or(s.status),
                                      now,
                                      request.id};
    if (auto done = kernel::db_execute(*db, kernel::sql::kProjectUpdate, params); !done)
        return std::unexpected(std::move(done.error()));
    // The reply comes from the row as stored, including the creation time, which the snapshot
    // merge does not handle. A row deleted in between is reported as a missing project.
    auto found = find_project(*db, request.id);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return fail(msg::kNoProject);
    return std::move(**found);
}

Result<void> delete_project(const kernel::Kernel& kernel, const std::string& id) {
    const auto db = kernel.db();
    if (!db) return fail(kernel::msg::kDatabaseNotAvailable);
    // Assets go first, so if that statement fails the project row is still there and the deletion
    // can be repeated. The change counts are not looked at, hence an unknown id succeeds.
    for (std::string_view sql : {kernel::sql::kProjectAssetsDelete, kernel::sql::kProjectDelete})
        if (auto done = kernel::db_execute(*db, sql, {id}); !done) return std::unexpected(std::move(done.error()));
    return {};
}

}  // namespace vx::app::project
