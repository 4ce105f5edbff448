// The kernel database: one SQLite connection behind one mutex, shared by every
// copy of the Db handle and closed with the last copy. Opening creates the
// whole schema; each statement text is prepared once per connection and run
// again with fresh bound values. Failures
// carry one message text (SQLite's, the file system's, or ours).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace vx::kernel {

using Blob = std::vector<std::uint8_t>;
// A bound value: NULL, 64-bit integer, double, text or blob.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;
using SqlParams = std::vector<SqlValue>;

// One result row, valid only inside the row reader.
class Row {
public:
    explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
    std::expected<std::string, std::string> text(int index) const;
    std::expected<std::optional<std::string>, std::string> optional_text(int index) const;
    std::expected<std::int64_t, std::string> int64(int index) const;
    // REAL as it is, INTEGER converted; any other type is a column-type failure.
    std::expected<double, std::string> real(int index) const;

private:
    std::string type_failure(int index) const;
    sqlite3_stmt* stmt_;
};

template <class R>
using RowReader = std::function<std::expected<R, std::string>(const Row&)>;

class Transaction;

class Db {
public:
    // Copies share the connection. The connection closes with the last copy.
    Db(const Db&) = default;
    Db& operator=(const Db&) = default;

    // For tests: the raw connection's shared state identity.
    bool same_connection(const Db& other) const { return shared_ == other.shared_; }

    struct Shared;  // the connection and its statements (db.cpp)

private:
    explicit Db(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
    std::shared_ptr<Shared> shared_;

    friend std::expected<Db, std::string> db_open(std::string_view path);
    friend std::expected<std::uint64_t, std::string> db_execute(const Db&, std::string_view,
                                                                const SqlParams&);
    friend std::expected<void, std::string> db_query_rows(
        const Db&, std::string_view, const SqlParams&,
        const std::function<std::expected<void, std::string>(const Row&)>&);
    friend std::expected<void, std::string> db_transaction(
        const Db&, const std::function<std::expected<void, std::string>(const Transaction&)>&);
};

// The statements of one transaction, run on the connection that
// db_transaction holds; valid only inside its body.
class Transaction {
public:
    std::expected<std::uint64_t, std::string> execute(std::string_view sql, const SqlParams& params = {}) const;

private:
    explicit Transaction(Db::Shared& shared) : shared_(&shared) {}
    Db::Shared* shared_;
    friend std::expected<void, std::string> db_transaction(
        const Db&, const std::function<std::expected<void, std::string>(const Transaction&)>&);
};

// "~/x" → "$HOME/x" (else $USERPROFILE, else "."); any other path unchanged.
std::string db_expand_home(std::string_view path);

// Expands the home, creates missing parent folders, opens the connection
// (read-write, create, URI, no internal mutex, extended result codes, busy
// timeout 5000 ms, foreign keys on), runs the schema script and the one
// migration. On failure the connection is closed again.
std::expected<Db, std::string> db_open(std::string_view path);

// Runs one statement that returns no rows; the result is its change count.
std::expected<std::uint64_t, std::string> db_execute(const Db& db, std::string_view sql,
                                                     const SqlParams& params = {});

// Holds the connection for BEGIN IMMEDIATE, `body` and COMMIT, so no other
// thread's statement falls inside; a failing body (or COMMIT) rolls back
// and its text is the result.
std::expected<void, std::string> db_transaction(
    const Db& db, const std::function<std::expected<void, std::string>(const Transaction&)>& body);

// Runs a query and hands each row to `on_row` under the connection's mutex.
std::expected<void, std::string> db_query_rows(
    const Db& db, std::string_view sql, const SqlParams& params,
    const std::function<std::expected<void, std::string>(const Row&)>& on_row);

// All rows, each turned into a record by `reader`; the first failure discards
// the rows read so far.
template <class R>
std::expected<std::vector<R>, std::string> db_query(const Db& db, std::string_view sql,
                                                    const SqlParams& params, const RowReader<R>& reader) {
    std::vector<R> out;
    auto done = db_query_rows(db, sql, params, [&](const Row& row) -> std::expected<void, std::string> {
        auto rec = reader(row);
        if (!rec) return std::unexpected(std::move(rec.error()));
        out.push_back(std::move(*rec));
        return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return out;
}

// The schema script, twelve CREATE TABLE IF NOT EXISTS statements.
extern const std::string_view SCHEMA_SQL;

}  // namespace vx::kernel
