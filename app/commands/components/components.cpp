// The three component statements, each run once with bound values.
#include "vx/components/components.h"
#include "vx/components/components_messages.h"

#include "vx/clock.h"
#include "vx/kernel/kernel_messages.h"
#include "vx/kernel/records.h"
#include "vx/records/plugin_records.h"
#include "vx/uuid.h"

#include <chrono>

namespace vx::app::components {
namespace {

// Saves, lists and deletes component rows, each call taking the database from the kernel first and
// failing with the same text when there is none. Errors travel as strings in the result: `fail`
// wraps the fixed texts, and database errors are moved through unchanged.
std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace

Result<kernel::ComponentRecord> save(const kernel::Kernel& kernel, const SaveComponentRequest& request,
                                      const std::optional<std::string>& id) {
    const auto db = kernel.db();
    if (!db) return fail(kernel::msg::kDatabaseNotAvailable);
    const std::string now = records::rfc3339_utc(vx::real_clock().system_now());
    // A missing description is stored as SQL NULL, which keeps it distinct from an empty one.
    const kernel::SqlValue description =
        request.description ? kernel::SqlValue(*request.description) : kernel::SqlValue(nullptr);
    // The reply is assembled from the request and not read back. After an update its `created_at`
    // is therefore this save's time, while the stored row keeps its own.
    kernel::ComponentRecord rec{id.value_or(""), request.name, request.description, request.html, now, now};
    if (id) {
        auto changed = kernel::db_execute(*db, kernel::sql::kComponentUpdate,
                                          {request.name, description, request.html, now, *id});
        if (!changed) return std::unexpected(std::move(changed.error()));
        // The update ran but matched no row. An empty id also lands here, because any given id
        // selects the update branch.
        if (*changed == 0) return fail(msg::kNoComponent);
        return rec;
    }
    rec.id = vx::uuid_v4();
    if (auto done = kernel::db_execute(*db, kernel::sql::kComponentInsert,
                                       {rec.id, request.name, description, request.html, now});
        !done)
        return std::unexpected(std::move(done.error()));
    return rec;
}

Result<std::vector<kernel::ComponentRecord>> list(const kernel::Kernel& kernel) {
    const auto db = kernel.db();
    if (!db) return fail(kernel::msg::kDatabaseNotAvailable);
    return kernel::db_query(*db, kernel::sql::kComponentList, {},
                            kernel::RowReader<kernel::ComponentRecord>(kernel::component_from_row));
}

Result<void> remove(const kernel::Kernel& kernel, const std::string& id) {
    const auto db = kernel.db();
    if (!db) return fail(kernel::msg::kDatabaseNotAvailable);
    // The count of deleted rows is not looked at, so removing an id that names nothing succeeds.
    if (auto done = kernel::db_execute(*db, kernel::sql::kComponentDelete, {id}); !done)
        return std::unexpected(std::move(done.error()));
    return {};
}

}  // namespace vx::app::components
