// The kernel database over real files in a temporary home: opening, schema,
// migration, connection settings, db_execute and the row readers of db_query.
#include "vx/kernel/db.h"
#include "vx/kernel/kernel.h"
#include "vx/kernel/kernel_messages.h"
#include "vx/kernel/records.h"
#include "vx/testing/log_capture.h"
#include "vx/testing/test_home.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <thread>

using namespace vx::kernel;
namespace fs = std::filesystem;

namespace {

// Kept in alphabetical order, because the schema test compares it element by element with a query
// sorted by name. A new table has to be added at its sorted place.
const std::vector<std::string> kTables = {"agent_assets", "agent_messages", "agent_sessions", "assets",
                                          "components",   "generation_tasks", "generators", "pipelines",
                                          "projects",     "settings",       "shots",      "workspace_imports"};

// Runs a query whose first column is text and returns those values. A failed query marks the test
// as failed and yields an empty list, so a caller that expects no rows still notices the error.
std::vector<std::string> column_texts(const Db& db, std::string_view sql, const SqlParams& params = {}) {
    auto rows = db_query<std::string>(db, sql, params, text_from_row);
    EXPECT_TRUE(rows) << rows.error();
    return rows ? *rows : std::vector<std::string>{};
}

std::int64_t one_int(const Db& db, std::string_view sql) {
    auto rows = db_query<std::int64_t>(db, sql, {}, count_from_row);
    EXPECT_TRUE(rows && rows->size() == 1);
    return rows && !rows->empty() ? rows->front() : -1;
}

// Gives each test its own database file. The home must be declared before db: members are
// initialised in order, so its root exists when the path is built, and the connection is released
// before the home is destroyed.
struct DbTest : ::testing::Test {
    vx::testing::TestHome home;
    Db db = *db_open((home.root() / "t.db").string());
    // The ASSERT leaves only this helper, not the calling test, which goes on with the failure
    // recorded.
    void exec(std::string_view sql, const SqlParams& p = {}) {
        auto r = db_execute(db, sql, p);
        ASSERT_TRUE(r) << sql << ": " << r.error();
    }
    // Provides the parent row that shots, pipelines and assets refer to; with foreign keys
    // enforced, a child row without it is rejected.
    void add_project(const std::string& id) {
        exec("INSERT INTO projects (id, title, created_at, updated_at) VALUES (?1, 't', 'c', 'u')", {id});
    }
};

}  // namespace

TEST(DbOpen, FreshHomeGetsWholeSchemaAndLogs) {
    vx::testing::TestHome home;
    vx::testing::LogCapture log;
    Kernel k;
    ASSERT_TRUE(k.init());
    auto file = home.home() / ".vexlume" / "data.db";
    ASSERT_TRUE(fs::is_regular_file(file));
    auto db = k.db();
    ASSERT_TRUE(db);
    // sqlite_sequence is left out because SQLite creates it by itself for AUTOINCREMENT columns.
    auto tables = column_texts(*db,
                               "SELECT name FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence' "
                               "ORDER BY name");
    EXPECT_EQ(tables, kTables);
    int opened = log.find(fmt::format(msg::kDatabaseOpened, home.home().string() + "/.vexlume/data.db"));
    int initialized = log.find(msg::kKernelInitialized);
    EXPECT_GE(opened, 0);
    // Compares positions in the log: the database has to be reported open before the kernel
    // reports itself ready.
    EXPECT_GT(initialized, opened);
}

// foreign_keys, busy_timeout and synchronous belong to the connection, not to the file, so db_open
// has to set them each time. They are therefore read back through the same handle.
TEST(DbOpen, ConnectionSettings) {
    vx::testing::TestHome home;
    auto db = db_open((home.root() / "s.db").string());
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(one_int(*db, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(one_int(*db, "PRAGMA busy_timeout"), 5000);
    EXPECT_EQ(one_int(*db, "PRAGMA synchronous"), 2);  // FULL
    EXPECT_EQ(column_texts(*db, "PRAGMA journal_mode"), std::vector<std::string>{"delete"});
}

TEST(DbOpen, ReopenKeepsRowsAndSchema) {
    vx::testing::TestHome home;
    vx::testing::LogCapture log;
    auto path = (home.root() / "a" / "b" / "r.db").string();  // folders created
    {
        // The inner scope drops this handle before the path is opened again, so the row read later
        // must have come from the file.
        auto db = db_open(path);
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE(db_execute(*db, sql::kSettingUpsert, {std::string("k"), std::string("v")}));
    }
    auto db = db_open(path);
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(column_texts(*db, sql::kSettingValue, {std::string("k")}), std::vector<std::string>{"v"});
    // Both opens are logged, the first that creates the file and the second that finds it.
    EXPECT_EQ(log.count(fmt::format(msg::kDatabaseOpened, path)), 2u);
}

// Covers a file with an earlier layout: projects has no timeline column, components has different
// columns and workspace_imports is absent. Opening adds the column and the missing table, but does
// not rebuild a table that already exists.
TEST(DbOpen, OlderSchemaGainsTimelineColumnAndKeepsRows) {
    vx::testing::TestHome home;
    auto path = (home.root() / "old.db").string();
    // The file is built with plain SQLite calls, since db_open would create the current schema at
    // once.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TABLE projects (id TEXT PRIMARY KEY, title TEXT NOT NULL, script_text TEXT,"
                           " status TEXT NOT NULL DEFAULT 'draft', cover_path TEXT, created_at TEXT NOT NULL,"
                           " updated_at TEXT NOT NULL);"
                           "INSERT INTO projects (id, title, created_at, updated_at) VALUES ('p1','old','c','u');"
                           "CREATE TABLE components (id TEXT PRIMARY KEY, extra TEXT);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Closed first, so that db_open does its migration as the only connection to the file.
    sqlite3_close(raw);

    auto db = db_open(path);
    ASSERT_TRUE(db) << db.error();
    // Reading through project_from_row shows that a migrated row fits the current record; the
    // added column is NULL for old rows and comes out as nullopt.
    auto rows = db_query<ProjectRecord>(*db, sql::kProjectById, {std::string("p1")}, project_from_row);
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().title, "old");
    EXPECT_EQ(rows->front().timeline_json, std::nullopt);
    // An existing table with another definition is left as it is.
    EXPECT_EQ(column_texts(*db, "SELECT name FROM pragma_table_info('components') ORDER BY cid"),
              (std::vector<std::string>{"id", "extra"}));
    // A table added since is created in the older file.
    EXPECT_EQ(column_texts(*db, "SELECT name FROM pragma_table_info('workspace_imports') ORDER BY cid"),
              (std::vector<std::string>{"path", "imported_at"}));
}

TEST(DbOpen, NotADatabaseFailsAndLeavesFileUnchanged) {
    vx::testing::TestHome home;
    auto file = home.home() / ".vexlume" / "data.db";
    // SQLite checks the header only when it first reads the file, so the error appears at the
    // first statement that touches it and not at the open call itself. By then nothing may have
    // been written.
    const std::string junk(4096, 'x');
    vx::testing::write_file(file, junk);
    Kernel k;
    auto r = k.init();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Database: file is not a database");
    EXPECT_FALSE(k.db());
    EXPECT_EQ(vx::testing::read_file(file), junk);
    // A leftover journal would show that a write had been started on the foreign file.
    EXPECT_FALSE(fs::exists(file.string() + "-journal"));
}

// The three paths fail at different stages: creating folders below a regular file, letting SQLite
// open a directory as a database, and the check of the path text, where the byte 0xFF is not valid
// UTF-8.
TEST(DbOpen, FailurePaths) {
    vx::testing::TestHome home;
    vx::testing::write_file(home.root() / "afile", "x");
    fs::create_directories(home.root() / "adir");
    struct Case {
        std::string path;
        std::string error;
    } cases[] = {
        {(home.root() / "afile" / "sub" / "d.db").string(), "Not a directory"},
        {(home.root() / "adir").string(), "unable to open database file"},
        {(home.root() / "bad\xff.db").string(), std::string(msg::kInvalidPath)},
    };
    for (const auto& c : cases) {
        auto db = db_open(c.path);
        ASSERT_FALSE(db) << c.path;
        EXPECT_EQ(db.error(), c.error) << c.path;
    }
    Kernel k;  // a home in which .vexlume cannot be created
    // Puts a regular file where the home folder was, so the folder for the default database cannot
    // be made. Only the error kind is compared here, not the text.
    fs::remove_all(home.home());
    vx::testing::write_file(home.home(), "not a folder");
    auto r = k.init();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, KernelError::Kind::Database);
}

// The settings hold keys: the folders the program makes and the database
// file are the user's alone; a folder that was there already keeps its mode,
// an existing database file of ours loses the group's and others' bits.
TEST(DbOpen, FoldersAndFileArePrivate) {
    vx::testing::TestHome home;
    // Keeps only the nine permission bits, so a set-group-ID or sticky bit on a folder does not
    // disturb the comparison.
    auto mode = [](const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::all); };
    fs::create_directories(home.root() / "open");
    // Set explicitly, because the mode given by create_directories depends on the umask of whoever
    // runs the tests.
    fs::permissions(home.root() / "open", fs::perms(0755));
    const fs::path fresh = home.root() / "open" / "made" / "deeper" / "data.db";
    ASSERT_TRUE(db_open(fresh.string()));
    EXPECT_EQ(mode(home.root() / "open"), 0755u);
    EXPECT_EQ(mode(home.root() / "open" / "made"), 0700u);
    EXPECT_EQ(mode(fresh.parent_path()), 0700u);
    EXPECT_EQ(mode(fresh), 0600u);

    const fs::path old = home.root() / "open" / "old.db";
    { auto db = db_open(old.string()); }
    // Loosens a file that db_open made itself; the 0600 found after the next open therefore comes
    // from tightening an existing file, not from creating it.
    fs::permissions(old, fs::perms(0644));
    ASSERT_TRUE(db_open(old.string()));
    EXPECT_EQ(mode(old), 0600u);
}

// Only a leading "~/" is replaced. HOME is used first, USERPROFILE when HOME is unset, and "."
// when neither is set. A lone "~", a "~" followed by a backslash and a "~" further inside the path
// stay as they are, so "~/a/~/b" becomes "/h/a/~/b".
TEST(DbOpen, HomeExpansion) {
    vx::testing::TestHome home;
    struct Case {
        const char* home;
        const char* userprofile;
        std::string path;
        std::string want;
    } cases[] = {
        {"/h", nullptr, "~/.vexlume/data.db", "/h/.vexlume/data.db"},
        {nullptr, "/u", "~/x.db", "/u/x.db"},
        {nullptr, nullptr, "~/x.db", "./x.db"},
        {"/h", nullptr, "~/a/~/b", "/h/a/~/b"},
        {"/h", nullptr, "~", "~"},
        {"/h", nullptr, "~\\x", "~\\x"},
        {"/h", nullptr, "/abs/~/x", "/abs/~/x"},
    };
    for (const auto& c : cases) {
        // A null entry removes the variable instead of setting it to an empty text, so each row
        // fully decides both variables and nothing carries over from the row before.
        c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
        c.userprofile ? ::setenv("USERPROFILE", c.userprofile, 1) : ::unsetenv("USERPROFILE");
        EXPECT_EQ(db_expand_home(c.path), c.want) << c.path;
    }
}

// SQLite gives every connection opened with an empty name its own temporary database and deletes
// it on close. Write and read must therefore go through the same handle.
TEST(DbOpen, EmptyPathIsPrivateTemporaryDatabase) {
    vx::testing::TestHome home;
    auto db = db_open("");
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db_execute(*db, sql::kSettingUpsert, {std::string("k"), std::string("v")}));
    EXPECT_EQ(column_texts(*db, sql::kSettingValue, {std::string("k")}).size(), 1u);
}

// Deleting a project takes its shots and pipelines along, but is refused while assets still refer
// to it. Code that removes a project has to delete its assets first.
TEST_F(DbTest, ForeignKeysAndCascades) {
    add_project("p");
    exec("INSERT INTO shots (id, project_id, sequence, created_at) VALUES ('s', 'p', 1, 'c')");
    exec("INSERT INTO pipelines (id, project_id, current_step, status, created_at, updated_at)"
         " VALUES ('l', 'p', 'x', 'y', 'c', 'u')");
    exec("INSERT INTO assets (id, project_id, asset_type, file_path, created_at) VALUES ('a', 'p', 'image', 'f', 'c')");

    // The refused delete has to be undone as a whole: the project is still counted afterwards,
    // although some of its children could have been cascaded.
    auto blocked = db_execute(db, "DELETE FROM projects WHERE id = ?1", {std::string("p")});
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), "FOREIGN KEY constraint failed");
    EXPECT_EQ(one_int(db, "SELECT COUNT(*) FROM projects"), 1);

    exec("DELETE FROM assets WHERE project_id = 'p'");
    auto deleted = db_execute(db, "DELETE FROM projects WHERE id = ?1", {std::string("p")});
    ASSERT_TRUE(deleted) << deleted.error();
    // The count covers only rows the statement deleted itself. The shot and the pipeline went as
    // well, yet the result is 1.
    EXPECT_EQ(*deleted, 1u);
    EXPECT_EQ(one_int(db, "SELECT COUNT(*) FROM shots"), 0);
    EXPECT_EQ(one_int(db, "SELECT COUNT(*) FROM pipelines"), 0);

    auto orphan = db_execute(db, "INSERT INTO shots (id, project_id, sequence, created_at) VALUES ('s2', 'none', 1, 'c')");
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error(), "FOREIGN KEY constraint failed");
}

// Each case fails for a different reason: a unique constraint, a statement that returns rows, a
// wrong number of parameters and an unknown table. The error text is compared in full, because
// callers receive it unchanged.
TEST_F(DbTest, ExecuteFailures) {
    const std::string insert_agent =
        "INSERT INTO agent_assets (id, asset_type, file_path, created_at) VALUES (?1, 'image', ?2, 'c')";
    // Takes the path "/same", so that the first case collides on file_path and not on the id.
    exec(insert_agent, {std::string("a1"), std::string("/same")});
    struct Case {
        std::string sql;
        SqlParams params;
        std::string error;
    } cases[] = {
        {insert_agent, {std::string("a2"), std::string("/same")}, "UNIQUE constraint failed: agent_assets.file_path"},
        {"SELECT * FROM agent_assets", {}, std::string(msg::kExecuteReturnedRows)},
        {std::string(sql::kSettingUpsert), {std::string("k")}, fmt::format(msg::kWrongParamCount, 1, 2)},
        {"INSERT INTO nowhere VALUES (1)", {}, "no such table: nowhere"},
    };
    for (const auto& c : cases) {
        auto r = db_execute(db, c.sql, c.params);
        ASSERT_FALSE(r) << c.sql;
        EXPECT_EQ(r.error(), c.error) << c.sql;
    }
    // Only the row inserted beforehand remains, so none of the failed statements left anything
    // behind.
    EXPECT_EQ(one_int(db, "SELECT COUNT(*) FROM agent_assets"), 1);
    EXPECT_EQ(one_int(db, "SELECT COUNT(*) FROM settings"), 0);
    // The connection stays usable after every failure.
    exec(sql::kSettingUpsert, {std::string("k"), std::string("v")});
}

TEST_F(DbTest, ExecuteBindsValuesNeverText) {
    // Put into the SQL text, the quote would end the literal and the rest would run as statements.
    // As a bound value it is stored and found again unchanged, both as key and as value.
    const std::string evil = "x'); DROP TABLE settings; --";
    exec(sql::kSettingUpsert, {evil, evil});
    EXPECT_EQ(column_texts(db, sql::kSettingValue, {evil}), std::vector<std::string>{evil});
    // Only the first statement of a text is run.
    exec("INSERT INTO settings (key, value) VALUES ('one', '1'); DELETE FROM settings");
    // Two rows: the quoted text from above and 'one'. Had the DELETE after the semicolon run,
    // there would be none.
    EXPECT_EQ(one_int(db, "SELECT COUNT(*) FROM settings"), 2);
}

// Both lists come newest first. Components are inserted oldest first and generators newest first,
// so neither plain nor reversed insertion order would satisfy both checks.
TEST_F(DbTest, ComponentAndGeneratorLists) {
    // No column list is given, so the values depend on the order of the columns in the schema;
    // moving a column there breaks these inserts.
    exec("INSERT INTO components VALUES ('c1', 'old', NULL, '<p>', '2024-01-01', 'u')");
    exec("INSERT INTO components VALUES ('c2', 'new', 'd', '<b>', '2024-02-01', 'u')");
    auto comps = db_query<ComponentRecord>(db, sql::kComponentList, {}, component_from_row);
    ASSERT_TRUE(comps) << comps.error();
    ASSERT_EQ(comps->size(), 2u);
    EXPECT_EQ((*comps)[0].id, "c2");
    EXPECT_EQ((*comps)[0].description, "d");
    EXPECT_EQ((*comps)[1].description, std::nullopt);

    exec("INSERT INTO generators VALUES ('g1', 'a', '{}', 'c', '2024-03-01')");
    exec("INSERT INTO generators VALUES ('g2', 'b', '{}', 'c', '2024-01-01')");
    auto gens = db_query<GeneratorRecord>(db, sql::kGeneratorList, {}, generator_from_row);
    ASSERT_TRUE(gens) << gens.error();
    ASSERT_EQ(gens->size(), 2u);
    EXPECT_EQ((*gens)[0].id, "g1");
}

TEST_F(DbTest, ProjectAssetMetadataAndVerbatimPrefix) {
    add_project("p");
    struct Case {
        const char* metadata;  // nullptr: NULL
        std::string file_path;
        std::string folder;
        std::optional<std::string> content;
        std::string want_path;
    } cases[] = {
        {R"({"folder":"shots","text":"hello"})", "/a.png", "shots", "hello", "/a.png"},
        {R"({"folder":3,"text":4})", "/b.png", "", std::nullopt, "/b.png"},
        {"not json", "/c.png", "", std::nullopt, "/c.png"},
        {R"(["folder"])", "/d.png", "", std::nullopt, "/d.png"},
        {nullptr, "\\\\?\\C:\\e.png", "", std::nullopt, "C:\\e.png"},
        {nullptr, "\\\\?\\", "", std::nullopt, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Both branches are wrapped in SqlValue to give the conditional one type; the null branch
        // is stored as SQL NULL, not as an empty text.
        SqlValue meta = c.metadata ? SqlValue(std::string(c.metadata)) : SqlValue(nullptr);
        // The day falls as n grows: case 0 gets 2024-01-10 and case 5 gets 2024-01-05. The
        // newest-first list then returns the rows in the order of the cases. The padding to two
        // digits matters because the dates are compared as text.
        exec("INSERT INTO assets (id, project_id, asset_type, file_path, metadata, created_at)"
             " VALUES (?1, 'p', 'image', ?2, ?3, ?4)",
             {fmt::format("a{}", n), c.file_path, meta, fmt::format("2024-01-{:02}", 10 - n)});
        ++n;
    }
    auto assets = db_query<ProjectAsset>(db, sql::kProjectAssets, {std::string("p")}, project_asset_from_row);
    ASSERT_TRUE(assets) << assets.error();
    // Has to stop the test on a mismatch, since the loop below indexes the result by case number.
    ASSERT_EQ(assets->size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& a = (*assets)[i];  // newest first = insertion order here
        EXPECT_EQ(a.id, fmt::format("a{}", i));
        EXPECT_EQ(a.folder, cases[i].folder) << i;
        EXPECT_EQ(a.content, cases[i].content) << i;
        EXPECT_EQ(a.file_path, cases[i].want_path) << i;
    }
}

// A query gives all of its rows or an error, never the rows read before the failure. The readers
// do not convert either: an integer is refused where text is wanted. Messages name the column by
// index and name.
TEST_F(DbTest, QueryFailuresReturnNothing) {
    exec("INSERT INTO settings VALUES ('a', 'ok')");
    // Altered from outside: a second row of the wrong type in a required column.
    exec("CREATE TABLE loose (v)");
    // The first row is readable and the second is NULL, so the plain SELECT fails midway. The
    // table's column has no declared type and therefore accepts any kind of value.
    exec("INSERT INTO loose VALUES ('first'), (NULL)");
    // Comes after the NULL row, where the plain SELECT never gets to it; the case with typeof
    // selects it alone.
    exec("INSERT INTO loose VALUES (?1)", {Blob{0x80, 0x81}});
    exec("CREATE TABLE bad_utf8 (v TEXT)");
    // The cast marks the bytes as text without checking them. 0x61 is the letter a and 0xFF is
    // never valid in UTF-8, hence the error at byte 1, counted from zero.
    exec("INSERT INTO bad_utf8 VALUES (CAST(X'61FF' AS TEXT))");
    struct Case {
        std::string sql;
        SqlParams params;
        std::string error;
    } cases[] = {
        {"SELECT v FROM loose", {}, fmt::format(msg::kInvalidColumnType, "Null", 0, "v")},
        {"SELECT v FROM loose WHERE typeof(v) = 'blob'", {}, fmt::format(msg::kInvalidColumnType, "Blob", 0, "v")},
        {"SELECT 1 + 1 AS n", {}, fmt::format(msg::kInvalidColumnType, "Integer", 0, "n")},
        {"SELECT v FROM bad_utf8", {}, fmt::format(msg::kConversionError, "Text", 0, "invalid utf-8 sequence at byte 1")},
        {"SELECT value FROM settings WHERE key = ?1 AND value = ?2", {std::string("a")},
         fmt::format(msg::kWrongParamCount, 1, 2)},
        {"SELECT nope FROM settings", {}, "no such column: nope"},
    };
    for (const auto& c : cases) {
        auto r = db_query<std::string>(db, c.sql, c.params, text_from_row);
        ASSERT_FALSE(r) << c.sql;
        EXPECT_EQ(r.error(), c.error) << c.sql;
    }
    // No matching row is a success with an empty list, not an error.
    EXPECT_EQ(column_texts(db, sql::kSettingValue, {std::string("missing")}).size(), 0u);
    auto count = db_query<std::int64_t>(db, sql::kProjectExists, {std::string("none")}, count_from_row);
    ASSERT_TRUE(count);
    // A COUNT query always gives one row, so a missing project shows as the value 0 and not as an
    // empty result.
    EXPECT_EQ(*count, std::vector<std::int64_t>{0});
}

// A transaction keeps all of its writes or none, and holds the connection so
// another thread's statement lands before or after it, never inside.
TEST_F(DbTest, TransactionCommitsAllOrNothing) {
    auto put = [](const Transaction& tx, std::string key, std::string value) {
        return tx.execute(sql::kSettingUpsert, {std::move(key), std::move(value)});
    };
    // The callback's result decides the outcome: a value commits, an error rolls back and is
    // handed to the caller. Each write has to be checked and its error returned, as here, for a
    // failure to undo the rest.
    ASSERT_TRUE(db_transaction(db, [&](const Transaction& tx) -> std::expected<void, std::string> {
        if (auto r = put(tx, "a", "1"); !r) return std::unexpected(r.error());
        if (auto r = put(tx, "b", "1"); !r) return std::unexpected(r.error());
        return {};
    }));
    // The first write succeeds inside the transaction and is lost only because the callback then
    // returns the error of the second. Reading "a" as "1" afterwards proves the rollback.
    auto failed = db_transaction(db, [&](const Transaction& tx) -> std::expected<void, std::string> {
        (void)put(tx, "a", "2");
        auto bad = tx.execute("INSERT INTO no_such_table VALUES (1)");
        EXPECT_FALSE(bad);
        return std::unexpected(bad.error());
    });
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("no_such_table"), std::string::npos);
    EXPECT_EQ(column_texts(db, sql::kSettingValue, {std::string("a")}), std::vector<std::string>{"1"});
    EXPECT_EQ(column_texts(db, sql::kSettingValue, {std::string("b")}), std::vector<std::string>{"1"});

    // Declared outside the callback, because it can be joined only after the transaction has
    // ended.
    std::thread other;
    ASSERT_TRUE(db_transaction(db, [&](const Transaction& tx) -> std::expected<void, std::string> {
        (void)put(tx, "a", "3");
        // The new thread has to wait for the connection that the transaction holds. Joining it
        // inside the callback would therefore deadlock.
        other = std::thread([&] { (void)db_execute(db, sql::kSettingUpsert, {std::string("a"), std::string("x")}); });
        // Only makes an overlap more likely. The checks hold for any timing, since a thread that
        // starts late also writes after the commit.
        std::this_thread::yield();
        (void)put(tx, "b", "3");
        return {};
    }));
    other.join();
    // The other thread's "x" replaced the committed "3", while "b" kept its value: the outside
    // write came after the whole transaction.
    EXPECT_EQ(column_texts(db, sql::kSettingValue, {std::string("a")}), std::vector<std::string>{"x"});
    EXPECT_EQ(column_texts(db, sql::kSettingValue, {std::string("b")}), std::vector<std::string>{"3"});
}
