// The five generator statements, each run once with bound values; an id that
// names no row changes nothing and is no failure.
#include "vx/generators/generators.h"
#include "vx/generators/generators_messages.h"

#include "vx/clock.h"
#include "vx/kernel/records.h"
#include "vx/paths.h"
#include "vx/records/plugin_records.h"
#include "vx/uuid.h"

#include <chrono>

namespace vx::app::generators {
namespace {

// Turns each operation on the table into one statement with bound values. The writing functions
// share a helper that checks for a database and drops the statement's result, which is why an
// unmatched id counts as success; the listing makes the same check itself and maps rows to
// records. Functions that take a name trim and test it before touching the database, so a blank
// name is reported even when there is no database.
std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

std::string now() { return records::rfc3339_utc(vx::real_clock().system_now()); }

Result<void> run(const kernel::Kernel& kernel, std::string_view sql, const kernel::SqlParams& params) {
    const auto db = kernel.db();
    if (!db) return fail(msg::kNoDatabase);
    if (auto done = kernel::db_execute(*db, sql, params); !done) return std::unexpected(std::move(done.error()));
    return {};
}

}  // namespace

Result<kernel::GeneratorRecord> publish(const kernel::Kernel& kernel, const std::string& name, const std::string& doc) {
    const std::string trimmed(vx::paths::trim_white_space(name));
    if (trimmed.empty()) return fail(msg::kBlankName);
    // Read once, so both times of a new record are equal.
    const std::string at = now();
    // Returned as built here, not read back, so it must agree with what the insert stores.
    kernel::GeneratorRecord rec{vx::uuid_v4(), trimmed, doc, at, at};
    if (auto done = run(kernel, kernel::sql::kGeneratorInsert, {rec.id, rec.name, rec.doc, at}); !done)
        return std::unexpected(std::move(done.error()));
    return rec;
}

Result<std::vector<kernel::GeneratorRecord>> list(const kernel::Kernel& kernel) {
    const auto db = kernel.db();
    if (!db) return fail(msg::kNoDatabase);
    return kernel::db_query(*db, kernel::sql::kGeneratorList, {},
                            kernel::RowReader<kernel::GeneratorRecord>(kernel::generator_from_row));
}

Result<void> rename(const kernel::Kernel& kernel, const std::string& id, const std::string& name) {
    const std::string trimmed(vx::paths::trim_white_space(name));
    if (trimmed.empty()) return fail(msg::kBlankName);
    return run(kernel, kernel::sql::kGeneratorRename, {trimmed, now(), id});
}

// The document is not checked, so an empty one is accepted.
Result<void> update(const kernel::Kernel& kernel, const std::string& id, const std::string& doc) {
    return run(kernel, kernel::sql::kGeneratorUpdate, {doc, now(), id});
}

Result<void> remove(const kernel::Kernel& kernel, const std::string& id) {
    return run(kernel, kernel::sql::kGeneratorDelete, {id});
}

}  // namespace vx::app::generators
