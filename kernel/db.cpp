// The database handle: opening (home expansion, folders, connection settings,
// schema and migration in one transaction), db_execute and the row loop under
// db_query, on statements prepared once per connection and reused. Holds the
// connection mutex from binding to reset of one statement and nothing else.
#include "vx/kernel/db.h"

#include "vx/file.h"
#include "vx/utf8.h"
#include "vx/kernel/kernel_messages.h"
#include "vx/log.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <unordered_map>

namespace vx::kernel {

// Opens an SQLite connection, brings its schema up to date and runs single statements with bound
// parameters on it. db_open returns a Db around a Shared, which owns the connection, its mutex and
// the cached statements. Executing and querying both pass through prepare_and_bind and then step
// the statement; query results reach the caller through Row. The mutex is not recursive, so a row
// callback or transaction body must not call db_execute, db_query_rows or db_transaction on the
// same Db; a body uses the Transaction it is given. The schema runs at each open, which is why its
// tables are created with IF NOT EXISTS.
const std::string_view SCHEMA_SQL = R"(
CREATE TABLE IF NOT EXISTS projects (
    id            TEXT PRIMARY KEY,
    title         TEXT NOT NULL,
    script_text   TEXT,
    timeline_json TEXT,
    status        TEXT NOT NULL DEFAULT 'draft',
    cover_path    TEXT,
    created_at    TEXT NOT NULL,
    updated_at    TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS shots (
    id            TEXT PRIMARY KEY,
    project_id    TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    sequence      INTEGER NOT NULL,
    description   TEXT,
    prompt        TEXT,
    image_path    TEXT,
    video_path    TEXT,
    character_ref TEXT,
    status        TEXT NOT NULL DEFAULT 'pending',
    created_at    TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS generation_tasks (
    id          TEXT PRIMARY KEY,
    project_id  TEXT REFERENCES projects(id),
    shot_id     TEXT REFERENCES shots(id),
    task_type   TEXT NOT NULL,
    model       TEXT NOT NULL,
    params      TEXT,
    status      TEXT NOT NULL DEFAULT 'pending',
    progress    REAL DEFAULT 0.0,
    output_path TEXT,
    error       TEXT,
    created_at  TEXT NOT NULL,
    updated_at  TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS assets (
    id             TEXT PRIMARY KEY,
    project_id     TEXT REFERENCES projects(id),
    asset_type     TEXT NOT NULL,
    label          TEXT,
    file_path      TEXT NOT NULL,
    thumbnail_path TEXT,
    metadata       TEXT,
    created_at     TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS pipelines (
    id           TEXT PRIMARY KEY,
    project_id   TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    current_step TEXT NOT NULL,
    status       TEXT NOT NULL,
    progress     REAL DEFAULT 0.0,
    error        TEXT,
    created_at   TEXT NOT NULL,
    updated_at   TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS settings (
    key   TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS agent_sessions (
    id         TEXT PRIMARY KEY,
    title      TEXT NOT NULL,
    model      TEXT NOT NULL DEFAULT 'deepseek-chat',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS agent_messages (
    id          INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id  TEXT NOT NULL REFERENCES agent_sessions(id) ON DELETE CASCADE,
    role        TEXT NOT NULL,
    content     TEXT,
    tool_name   TEXT,
    tool_status TEXT,
    tool_detail TEXT,
    created_at  TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS agent_assets (
    id         TEXT PRIMARY KEY,
    session_id TEXT,
    asset_type TEXT NOT NULL,
    label      TEXT,
    file_path  TEXT NOT NULL UNIQUE,
    created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS components (
    id          TEXT PRIMARY KEY,
    name        TEXT NOT NULL,
    description TEXT,
    html        TEXT NOT NULL,
    created_at  TEXT NOT NULL,
    updated_at  TEXT NOT NULL
);

-- 生成器：应用模式里发布出来的工作流快照（画布 JSON + 钉住的参数），
-- 视频编辑器的「素材生成」按它渲染表单并运行。
CREATE TABLE IF NOT EXISTS generators (
    id         TEXT PRIMARY KEY,
    name       TEXT NOT NULL,
    doc        TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

-- 导入到工作路径的用户文件（规范路径 + 导入时刻，Unix 秒），清理输出时受保护。
CREATE TABLE IF NOT EXISTS workspace_imports (
    path        TEXT PRIMARY KEY,
    imported_at INTEGER NOT NULL
);
)";

namespace {

// Creates `path` empty and 0600 when missing (SQLite takes an empty file as a
// new database), and takes the group's and others' bits off an existing file
// of ours. Anything else is left for SQLite to open or report.
void make_private_file(const std::string& path) {
    // O_EXCL makes the check and the creation one step: this either creates a new file or fails
    // because the name is taken.
    if (vx::open_no_follow(path, O_WRONLY | O_CREAT | O_EXCL, 0600)) return;
    struct stat st {};
    // lstat looks at the name itself, so a symlink is not a regular file here and is left alone,
    // as is another user's file. The mask keeps the owner's bits: 0644 becomes 0600 and 0755
    // becomes 0700.
    if (errno == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 077) != 0)
        ::chmod(path.c_str(), st.st_mode & 0700);
}
// CREATE TABLE IF NOT EXISTS leaves an existing projects table as it is, so a column that is new
// in the schema text reaches older databases through this statement.
constexpr std::string_view kMigration = "ALTER TABLE projects ADD COLUMN timeline_json TEXT";
// How long SQLite keeps retrying when another connection holds the lock, before a call fails as
// busy: 5 seconds.
constexpr int kBusyTimeoutMs = 5000;
constexpr std::size_t kMaxCached = 64;
// NOMUTEX turns off SQLite's own locking of the connection, so whoever uses it must hold
// Shared::mutex. URI lets names that begin with "file:" carry options.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                           SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;

// Names the storage class for error messages. SQLite has five, so the default case stands for a
// blob.
std::string_view type_name(int type) {
    switch (type) {
        case SQLITE_NULL: return "Null";
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        default: return "Blob";
    }
}
}  // namespace

// Owned through a shared pointer; the connection closes when the last owner lets go. The mutex
// guards the connection and the statement map alike.
struct Db::Shared {
    std::mutex mutex;
    sqlite3* conn = nullptr;
    // Prepared statements by their text; the kernel's statements are a fixed
    // set, so the cache stays small (past kMaxCached, statements are one-off).
    std::unordered_map<std::string, sqlite3_stmt*> statements;
    // Statements go first: sqlite3_close_v2 would otherwise keep the connection alive until the
    // last of them was finalized.
    ~Shared() {
        for (auto& [sql, stmt] : statements) sqlite3_finalize(stmt);
        if (conn) sqlite3_close_v2(conn);
    }
};

// ---- rows ----

std::string Row::type_failure(int index) const {
    // SQLite may return null for the name, for instance when memory runs out, hence the fallback
    // below.
    const char* name = sqlite3_column_name(stmt_, index);
    return fmt::format(msg::kInvalidColumnType, type_name(sqlite3_column_type(stmt_, index)), index,
                       name ? name : "");
}

// Accepts stored text and nothing else: a number or NULL is an error, where SQLite itself would
// convert. The type is read before the value because a conversion could change what it reports.
std::expected<std::string, std::string> Row::text(int index) const {
    int type = sqlite3_column_type(stmt_, index);
    if (type != SQLITE_TEXT) return std::unexpected(type_failure(index));
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    // The byte count is asked for after sqlite3_column_text, so it belongs to the UTF-8 form just
    // fetched. Passing the length keeps text with embedded NUL bytes whole. SQLite does not check
    // the encoding of what it stores, so that is done next.
    std::string s(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, index)));
    if (auto bad = vx::utf8::first_invalid(s))
        return std::unexpected(fmt::format(msg::kConversionError, "Text", index,
                                           fmt::format("invalid utf-8 sequence at byte {}", *bad)));
    return s;
}

// NULL becomes an empty optional and is no error; other values follow the rules of text(),
// including its failures.
std::expected<std::optional<std::string>, std::string> Row::optional_text(int index) const {
    if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) return std::optional<std::string>();
    auto t = text(index);
    if (!t) return std::unexpected(std::move(t.error()));
    return std::optional<std::string>(std::move(*t));
}

// No conversion here either: a value stored as the real 1.0 is refused, although it is a whole
// number.
std::expected<std::int64_t, std::string> Row::int64(int index) const {
    if (sqlite3_column_type(stmt_, index) != SQLITE_INTEGER) return std::unexpected(type_failure(index));
    return sqlite3_column_int64(stmt_, index);
}

// Integers are widened because an SQL expression can yield an integer where a real is expected.
// Beyond 2^53 the result may be rounded.
std::expected<double, std::string> Row::real(int index) const {
    int type = sqlite3_column_type(stmt_, index);
    if (type == SQLITE_FLOAT) return sqlite3_column_double(stmt_, index);
    if (type == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, index));
    return std::unexpected(type_failure(index));
}

// ---- opening ----

std::string db_expand_home(std::string_view path) {
    // Expands a leading "~/" and no other form: "~" alone and "~name/x" come back unchanged. With
    // HOME set to /srv/u, "~/data.db" gives /srv/u/data.db. With neither variable set, the path
    // becomes relative to the working directory.
    if (path.size() < 2 || path.substr(0, 2) != "~/") return std::string(path);
    const char* home = std::getenv("HOME");
    if (!home) home = std::getenv("USERPROFILE");
    if (!home) home = ".";
    return std::string(home) + "/" + std::string(path.substr(2));
}

std::expected<Db, std::string> db_open(std::string_view raw_path) {
    std::string path = db_expand_home(raw_path);

    // SQLite receives the path as a C string, which would end at an embedded NUL and name a
    // different file from the one handled here.
    if (path.find('\0') != std::string::npos || !vx::utf8::valid(path))
        return std::unexpected(std::string(msg::kInvalidPath));
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // A bare file name has no parent, and there is no folder to create for it.
    if (!parent.empty()) {
        if (auto made = vx::create_private_dirs(parent); !made) return std::unexpected(made.error().error.message());
    }
    // The settings may hold keys: the file and the journals SQLite creates
    // beside it (which take its mode) are the user's alone.
    if (!path.empty() && !path.starts_with(":memory:") && !path.starts_with("file:")) {
        // Has to run before sqlite3_open_v2, which would create a missing file itself with wider
        // permissions, subject to the umask.
        make_private_file(path);
        // A folder there is SQLite's to report ("unable to open database file").
        if (auto planted = vx::non_regular_database_file(path); planted && !std::filesystem::is_directory(*planted))
            return std::unexpected(fmt::format(msg::kDatabaseFileNotRegular, vx::utf8::lossy(planted->native())));
    }

    sqlite3* conn = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &conn, kOpenFlags, nullptr);
    auto shared = std::make_shared<Db::Shared>();
    // Handed over before rc is looked at, because SQLite usually returns a handle even when
    // opening fails, and that handle must be closed too.
    shared->conn = conn;  // closed by Shared on every failure below
    if (rc != SQLITE_OK) {
        // The handle is null when SQLite could not allocate it; the text then comes from the
        // result code alone.
        return std::unexpected(std::string(conn ? sqlite3_errmsg(conn) : sqlite3_errstr(rc)));
    }
    sqlite3_extended_result_codes(conn, 1);
    sqlite3_busy_timeout(conn, kBusyTimeoutMs);
    // SQLite normally leaves foreign keys off for a new connection, and without them the
    // REFERENCES and ON DELETE CASCADE clauses have no effect. fk receives the setting now in
    // force, so a request that did not take is noticed too.
    int fk = 0;
    if (sqlite3_db_config(conn, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &fk) != SQLITE_OK || fk != 1)
        return std::unexpected(std::string(sqlite3_errmsg(conn)));

    {
        // One transaction: a fresh file is synced once, not once per table.
        std::lock_guard lock(shared->mutex);
        // sqlite3_exec stops at the first failing statement. With BEGIN in the same script, the
        // tables created before that point are undone by the rollback.
        std::string script = "BEGIN;\n" + std::string(SCHEMA_SQL);
        char* err = nullptr;
        if (sqlite3_exec(conn, script.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            // Copied before the rollback, which would replace the connection's last error message.
            std::string m = err ? err : sqlite3_errmsg(conn);
            sqlite3_free(err);
            sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
            return std::unexpected(m);
        }
        // Older databases lack the column; on all others this fails and that is fine.
        std::string migration(kMigration);
        // A duplicate column error undoes this one statement and leaves the transaction open, so
        // the schema work above still reaches COMMIT.
        sqlite3_exec(conn, migration.c_str(), nullptr, nullptr, nullptr);
        // COMMIT can fail, for example while another connection holds a lock, and leave the
        // transaction open; the rollback below ends it.
        if (sqlite3_exec(conn, "COMMIT", nullptr, nullptr, &err) != SQLITE_OK) {
            std::string m = err ? err : sqlite3_errmsg(conn);
            sqlite3_free(err);
            sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
            return std::unexpected(m);
        }
    }
    VX_INFO(msg::kTargetDb, msg::kDatabaseOpened, path);
    return Db(std::move(shared));
}

// ---- statements ----

namespace {

// A statement taken from the connection's cache (or prepared for this use
// alone) and reset with its bindings cleared when the use ends.
struct Statement {
    // Stays null when the SQL holds no statement or does not compile.
    sqlite3_stmt* stmt = nullptr;
    // True for a statement that is finalized after this use; false for one that belongs to the
    // cache.
    bool owned = false;
    // Must run while the mutex is held. Callers therefore create the lock before the Statement,
    // since locals are destroyed in reverse order.
    ~Statement() {
        if (owned) {
            sqlite3_finalize(stmt);
        } else if (stmt) {
            // Ends the execution, which releases the read lock of a query left before its last row
            // and makes the statement ready to run again.
            sqlite3_reset(stmt);
            // A reset keeps the bound values; clearing them frees the copies SQLite made of text
            // and blobs.
            sqlite3_clear_bindings(stmt);
        }
    }
};

// Looks the statement up by its exact text, so two spellings of one query take two places. A
// cached statement is not handed out twice at once: the mutex keeps other threads out, and its
// holder resets it before preparing the next.
std::expected<void, std::string> prepare(Db::Shared& shared, std::string_view sql, Statement& st) {
    auto it = shared.statements.find(std::string(sql));
    if (it != shared.statements.end()) {
        st.stmt = it->second;
        return {};
    }
    // Nothing is evicted. With 63 statements cached the next one is kept; with 64 it is prepared
    // for this use and dropped.
    const bool keep = shared.statements.size() < kMaxCached;
    // The length is passed because a string_view need not end in NUL. SQLite compiles the first
    // statement in the text and ignores what follows, so a call can carry one statement.
    if (sqlite3_prepare_v3(shared.conn, sql.data(), static_cast<int>(sql.size()), keep ? SQLITE_PREPARE_PERSISTENT : 0,
                           &st.stmt, nullptr) != SQLITE_OK) {
        st.owned = true;
        return std::unexpected(std::string(sqlite3_errmsg(shared.conn)));
    }
    if (keep && st.stmt)
        shared.statements.emplace(std::string(sql), st.stmt);
    else
        st.owned = true;
    return {};
}

// Parameters are matched to placeholders by position. The caller holds the mutex and keeps st
// alive until it has finished stepping and reading rows.
std::expected<void, std::string> prepare_and_bind(Db::Shared& shared, std::string_view sql, const SqlParams& params,
                                                  Statement& st) {
    sqlite3* conn = shared.conn;
    if (auto ok = prepare(shared, sql, st); !ok) return ok;
    int needed = st.stmt ? sqlite3_bind_parameter_count(st.stmt) : 0;
    // SQLite treats an unbound placeholder as NULL without complaint, so a mismatch is refused
    // here: three "?" with two values is an error, and so are values passed with empty SQL.
    if (static_cast<size_t>(needed) != params.size())
        return std::unexpected(fmt::format(msg::kWrongParamCount, params.size(), needed));
    for (size_t i = 0; i < params.size(); ++i) {
        // SQLite numbers placeholders from 1, the vector from 0.
        int idx = static_cast<int>(i) + 1;
        // Picks the bind call from the type held in the variant. SQLITE_TRANSIENT makes SQLite
        // copy text and blobs at once, so they need not outlive the call.
        int rc = std::visit(
            [&](const auto& v) -> int {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::nullptr_t>) return sqlite3_bind_null(st.stmt, idx);
                else if constexpr (std::is_same_v<T, std::int64_t>) return sqlite3_bind_int64(st.stmt, idx, v);
                else if constexpr (std::is_same_v<T, double>) return sqlite3_bind_double(st.stmt, idx, v);
                else if constexpr (std::is_same_v<T, std::string>)
                    return sqlite3_bind_text64(st.stmt, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
                else
                    return sqlite3_bind_blob64(st.stmt, idx, v.data(), v.size(), SQLITE_TRANSIENT);
            },
            params[i]);
        if (rc != SQLITE_OK) return std::unexpected(std::string(sqlite3_errmsg(conn)));
    }
    return {};
}

}  // namespace

namespace {
// One statement on a connection whose mutex the caller holds.
std::expected<std::uint64_t, std::string> execute_held(Db::Shared& shared, std::string_view sql,
                                                       const SqlParams& params) {
    Statement st;
    if (auto ok = prepare_and_bind(shared, sql, params, st); !ok) return std::unexpected(ok.error());
    if (!st.stmt) return 0;  // only white space or comments
    // One step runs a statement that returns no rows to its end. A row here means a SELECT or a
    // RETURNING clause, which belongs in db_query_rows.
    int rc = sqlite3_step(st.stmt);
    if (rc == SQLITE_ROW) return std::unexpected(std::string(msg::kExecuteReturnedRows));
    if (rc != SQLITE_DONE) return std::unexpected(std::string(sqlite3_errmsg(shared.conn)));
    // Counts rows changed directly by the latest INSERT, UPDATE or DELETE, without those removed
    // by a cascade. After other statements, such as BEGIN, the number is left over from earlier
    // work and means nothing.
    return static_cast<std::uint64_t>(sqlite3_changes64(shared.conn));
}
}  // namespace

std::expected<std::uint64_t, std::string> db_execute(const Db& db, std::string_view sql,
                                                     const SqlParams& params) {
    std::lock_guard lock(db.shared_->mutex);
    return execute_held(*db.shared_, sql, params);
}

// Takes no lock, because db_transaction already holds the mutex and locking it again from the same
// thread would hang. A Transaction is therefore for use inside the body and must not be kept after
// it.
std::expected<std::uint64_t, std::string> Transaction::execute(std::string_view sql, const SqlParams& params) const {
    return execute_held(*shared_, sql, params);
}

// Holds the mutex from BEGIN to COMMIT or ROLLBACK, so other threads using this Db wait for the
// whole body and cannot slip statements into the transaction.
std::expected<void, std::string> db_transaction(
    const Db& db, const std::function<std::expected<void, std::string>(const Transaction&)>& body) {
    std::lock_guard lock(db.shared_->mutex);
    Db::Shared& shared = *db.shared_;
    // IMMEDIATE takes the write lock at the start. Waiting for another writer happens here, before
    // the body has done any work, and not at its first write.
    if (auto begun = execute_held(shared, "BEGIN IMMEDIATE", {}); !begun) return std::unexpected(begun.error());
    auto done = body(Transaction(shared));
    if (done) {
        // A failed commit replaces the result and falls through to the rollback, as the
        // transaction may still be open.
        auto committed = execute_held(shared, "COMMIT", {});
        if (committed) return {};
        done = std::unexpected(committed.error());
    }
    (void)execute_held(shared, "ROLLBACK", {});
    // Carries the error of the body or of the commit; the outcome of the rollback is not reported.
    return done;
}

// Calls on_row for one row after another with the mutex held, so a slow callback holds up other
// users of the connection. No rows is a success without a call.
std::expected<void, std::string> db_query_rows(
    const Db& db, std::string_view sql, const SqlParams& params,
    const std::function<std::expected<void, std::string>(const Row&)>& on_row) {
    std::lock_guard lock(db.shared_->mutex);
    sqlite3* conn = db.shared_->conn;
    Statement st;
    if (auto ok = prepare_and_bind(*db.shared_, sql, params, st); !ok) return std::unexpected(ok.error());
    if (!st.stmt) return {};
    for (;;) {
        int rc = sqlite3_step(st.stmt);
        if (rc == SQLITE_DONE) return {};
        if (rc != SQLITE_ROW) return std::unexpected(std::string(sqlite3_errmsg(conn)));
        // Refers to the statement's current row and is valid until the next step; the callback
        // must copy what it wants to keep.
        Row row(st.stmt);
        // An error from the callback ends the query early. The remaining rows are not read, and st
        // resets the statement on the way out.
        if (auto r = on_row(row); !r) return std::unexpected(std::move(r.error()));
    }
}

}  // namespace vx::kernel
