// Tests of the application root and the start-up data-home redirect: white
// space trimming, the root marks, VEXLUME_HOME handling, the redirect over a
// real SQLite file, and the upward search (falling back to the per-user
// default, never a source checkout) run by a probe copied into layouts.
#include "vx/data_layout.h"
#include "vx/paths.h"
#include "vx/testing/test_home.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using vx::testing::TestHome;

// Checks path resolution at three levels: pure helpers on literal paths, the root lookup and
// redirect inside this process, and whole start-ups in a child process. The in-process cases share
// two pieces of global state, the VEXLUME_HOME variable and the root remembered at first use, so a
// changed variable shows only after a reset. The child cases build a folder layout, copy the probe
// executable into it, run it with a chosen environment and compare the three lines it prints. A
// last test walks the table of places in the data home.
extern char** environ;

namespace {

// Runs `exe` with exactly `env`; returns its standard output.
std::string run_child(const fs::path& exe, const std::vector<std::string>& args,
                      const std::vector<std::string>& env) {
    int fds[2];
    // Close-on-exec keeps both original pipe ends out of the child; the duplicate made on
    // descriptor 1 does not inherit the flag, so the child's standard output survives the exec.
    if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::vector<std::string> argv_s{exe.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    // Pointers are taken only once the string vector is full, because growing it would move the
    // strings and leave earlier pointers dangling.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = env;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns an error number. On failure the result is an empty string, which `lines`
    // turns into no entries, so the callers' check for three lines fails.
    const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    std::string out;
    if (rc == 0) {
        // Reading runs to end of file before waiting, since a child blocked on a full pipe would
        // never exit. End of file comes only because the parent has already closed its own write
        // end.
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    ::close(fds[0]);
    return out;
}

// Only text ended by a newline counts: "a\n\nb" gives "a" and "" and drops "b". An empty path
// printed by the probe thus still takes up its own entry.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    return out;
}

// The test environment without VEXLUME_HOME, plus `extra`.
std::vector<std::string> child_env(const TestHome& home, std::vector<std::string> extra = {}) {
    std::vector<std::string> env;
    for (auto& e : home.env())
        if (!e.starts_with("VEXLUME_HOME=")) env.push_back(e);
    // Extras are added after the filter, so a VEXLUME_HOME passed in here survives, even an empty
    // one.
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// A kernel database with a settings table and, optionally, a data.home row.
void make_db(const fs::path& path, std::optional<std::string> data_home, bool with_table = true) {
    fs::create_directories(path.parent_path());
    sqlite3* db = nullptr;
    // A failed ASSERT leaves only this helper, not the calling test, which carries on with
    // whatever was built so far.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const char* ddl = with_table
                          ? "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)"
                          : "CREATE TABLE other (x)";
    ASSERT_EQ(sqlite3_exec(db, ddl, nullptr, nullptr, nullptr), SQLITE_OK);
    // No value leaves the table without a row, while an empty string stores an empty value; the
    // redirect tests need both. A value requires `with_table`, as the insert names the settings
    // table.
    if (data_home) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO settings (key, value) VALUES ('data.home', ?1)", -1,
                           &st, nullptr);
        sqlite3_bind_text(st, 1, data_home->data(), static_cast<int>(data_home->size()),
                          SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        // The statement has to be finalized first: sqlite3_close refuses to close a connection
        // that still has one.
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
}

// Keeps an unset variable (nullopt) apart from an empty one, and copies the text because a later
// setenv may invalidate the pointer from getenv.
std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

class PathsTest : public ::testing::Test {
protected:
    // The resolved root outlives a single test within the process, so it is dropped on both sides:
    // no test sees an earlier root or leaves its own behind.
    void SetUp() override { vx::paths::testing::reset(); }
    void TearDown() override { vx::paths::testing::reset(); }
    TestHome home;
};

}  // namespace

// Some of these spaces take several bytes in UTF-8 (U+00A0 two, U+3000 three), so whole characters
// must go, while the inner space of "/数据 目录" stays.
TEST(TrimWhiteSpace, TrimsUnicodeSpaceAtBothEndsOnly) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {" \t\r\n", ""},
        {"  /data/x  ", "/data/x"},
        {"\u3000/数据 目录\u00a0", "/数据 目录"},
        {"\u2003a\u2028", "a"},
        {"a b", "a b"},
        {"\xff /x ", "\xff /x"},  // not UTF-8: ASCII space only
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(vx::paths::trim_white_space(in), want) << "input: " << in;
}

TEST(PartsBelow, ComparesPartByPartPassingOverEmptyAndDotParts) {
    struct Case {
        const char* path;
        const char* folder;
        std::optional<fs::path> below;
    };
    const Case cases[] = {
        {"/a/b/c", "/a/b", "c"},
        {"/a/b", "/a/b", ""},
        {"/a/b/", "/a/b", ""},
        {"/a/b/./c//d/", "/a/b/", "c/d"},  // a trailing separator or "." says nothing
        {"/a/bc", "/a/b", std::nullopt},   // a name that only starts alike
        {"/a", "/a/b", std::nullopt},
        {"a/b", "/a", std::nullopt},        // relative against absolute
        {"/a/../b", "/a", "../b"},          // ".." is a name here: callers pass resolved paths
        {"x/y", "", "x/y"},
    };
    for (const auto& c : cases) {
        // Three results are told apart: nullopt for outside, an empty path for the folder itself,
        // and otherwise the remaining parts. Since an empty path is still a value, a folder lies
        // inside itself.
        EXPECT_EQ(vx::paths::parts_below(c.path, c.folder), c.below) << c.path << " in " << c.folder;
        EXPECT_EQ(vx::paths::lies_inside(c.path, c.folder), c.below.has_value()) << c.path << " in " << c.folder;
    }
    EXPECT_EQ(vx::paths::anchored("x/y", "/base"), fs::path("/base/x/y"));
    EXPECT_EQ(vx::paths::anchored("/abs", "/base"), fs::path("/abs"));
    // An empty path stays empty instead of turning into the base folder.
    EXPECT_EQ(vx::paths::anchored("", "/base"), fs::path());
}

TEST_F(PathsTest, LooksLikeAppRootTestsFoldersOnly) {
    const fs::path r = home.root() / "roots";
    struct Case {
        const char* name;
        void (*make)(const fs::path&);
        bool want;
    };
    // One folder named exactly "models" or "worker" is enough. A link counts by what it points to,
    // so a link to a folder passes and a dangling one does not.
    const Case cases[] = {
        {"empty", [](const fs::path&) {}, false},
        {"models", [](const fs::path& d) { fs::create_directories(d / "models"); }, true},
        {"worker", [](const fs::path& d) { fs::create_directories(d / "worker"); }, true},
        {"checkout", [](const fs::path& d) { fs::create_directories(d / "app" / "include"); }, false},
        {"models file", [](const fs::path& d) { vx::testing::write_file(d / "models", "x"); },
         false},
        {"workers", [](const fs::path& d) { fs::create_directories(d / "workers"); }, false},
        {"app only", [](const fs::path& d) { fs::create_directories(d / "app"); }, false},
        {"link to folder",
         [](const fs::path& d) {
             fs::create_directories(d / "elsewhere");
             fs::create_directory_symlink(d / "elsewhere", d / "models");
         },
         true},
        {"dangling link",
         [](const fs::path& d) { fs::create_directory_symlink(d / "gone", d / "models"); }, false},
    };
    for (const auto& c : cases) {
        const fs::path d = r / c.name;
        fs::create_directories(d);
        c.make(d);
        EXPECT_EQ(vx::paths::looks_like_app_root(d), c.want) << c.name;
    }
    EXPECT_FALSE(vx::paths::looks_like_app_root(r / "missing"));
}

TEST_F(PathsTest, VexlumeHomeIsUsedAsSetUnlessBlank) {
    ::unsetenv("VEXLUME_HOME");
    // With the variable unset the search starts from this test binary, so the expected fallback is
    // whatever it finds here, not a fixed path.
    const fs::path searched = vx::paths::app_root();
    EXPECT_FALSE(searched.empty());
    const std::pair<std::string, fs::path> cases[] = {
        {"/srv/vx", "/srv/vx"},
        {" /srv/vx ", " /srv/vx "},  // kept untrimmed
        {"rel/dir", "rel/dir"},      // not made absolute
        {"   ", searched},
        {"", searched},
        {"\u3000\t", searched},
        {"/srv/\xff", searched},  // not UTF-8
    };
    for (const auto& [value, want] : cases) {
        // Without this reset the root remembered from the previous lookup would answer for every
        // value in the table.
        vx::paths::testing::reset();
        ::setenv("VEXLUME_HOME", value.c_str(), 1);
        EXPECT_EQ(vx::paths::app_root(), want) << "VEXLUME_HOME='" << value << "'";
        EXPECT_EQ(vx::paths::data_home_dir(), want);
    }
}

TEST_F(PathsTest, RootIsFixedAtFirstUseForEveryThread) {
    ::setenv("VEXLUME_HOME", "/first", 1);
    // Sized up front so that each thread writes its own element and needs no lock.
    std::vector<fs::path> seen(8);
    {
        // The jthreads join when the inner scope ends, so all eight results are complete before
        // they are compared.
        std::vector<std::jthread> threads;
        for (auto& s : seen) threads.emplace_back([&s] { s = vx::paths::app_root(); });
    }
    for (const auto& s : seen) EXPECT_EQ(s, "/first");
    ::setenv("VEXLUME_HOME", "/second", 1);
    EXPECT_EQ(vx::paths::app_root(), "/first");
    EXPECT_EQ(vx::paths::data_home_dir(), "/first");
}

TEST_F(PathsTest, RedirectReadsDataHomeFromTheKernelDatabase) {
    const fs::path db = home.home() / ".vexlume" / "data.db";
    const fs::path chosen = home.root() / "chosen" / "deep";
    // A regular file used as a parent folder: creating "sub" below it fails whatever rights the
    // test runs with.
    const fs::path blocker = home.root() / "a-file";
    vx::testing::write_file(blocker, "x");

    struct Case {
        const char* name;
        std::function<void()> make;  // builds the database file (or not)
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"value with spaces", [&] { make_db(db, "  " + chosen.string() + "\t "); },
         chosen.string()},
        {"existing folder",
         [&] {
             fs::create_directories(chosen);
             make_db(db, chosen.string());
         },
         chosen.string()},
        {"database reached by a link",
         [&] {
             make_db(home.root() / "real.db", chosen.string());
             fs::create_directories(db.parent_path());
             fs::create_symlink(home.root() / "real.db", db);
         },
         chosen.string()},
        {"blank value", [&] { make_db(db, " \u3000 "); }, std::nullopt},
        {"empty value", [&] { make_db(db, ""); }, std::nullopt},
        {"no row", [&] { make_db(db, std::nullopt); }, std::nullopt},
        {"no settings table", [&] { make_db(db, std::nullopt, false); }, std::nullopt},
        {"no database yet", [] {}, std::nullopt},
        {"folder named data.db", [&] { fs::create_directories(db); }, std::nullopt},
        {"not a database", [&] { vx::testing::write_file(db, "plain text, not SQLite"); },
         std::nullopt},
        {"folder cannot be made", [&] { make_db(db, (blocker / "sub").string()); },
         std::nullopt},
    };
    for (const auto& c : cases) {
        // Each case starts without a database or target folder, so a folder found afterwards was
        // made by the redirect, except in "existing folder", which makes its own.
        fs::remove_all(home.home() / ".vexlume");
        fs::remove_all(home.root() / "chosen");
        fs::remove(home.root() / "real.db");
        c.make();
        const std::string before = vx::testing::read_file(db);
        ::unsetenv("VEXLUME_HOME");

        vx::paths::apply_data_home_setting(db);

        EXPECT_EQ(env_value("VEXLUME_HOME"), c.want) << c.name;
        if (c.want) {
            EXPECT_TRUE(fs::is_directory(*c.want)) << c.name;
            // A folder the program makes is private (the user's own keeps its mode).
            if (std::string_view(c.name) != "existing folder") {
                // The mask drops the set-ID and sticky bits, leaving just the rwx bits to compare
                // with 0700.
                EXPECT_EQ(fs::status(*c.want).permissions() & fs::perms::all, fs::perms(0700)) << c.name;
            }
        }
        // Read-only: the file is untouched and no journal is left behind.
        EXPECT_EQ(vx::testing::read_file(db), before) << c.name;
        EXPECT_FALSE(fs::exists(db.string() + "-journal")) << c.name;
    }
    // The failed case must not create its folder beside the blocking file either.
    EXPECT_FALSE(fs::exists(blocker.parent_path() / "sub"));

    // The redirected home is what the root resolves to.
    fs::remove(db);
    // The loop's last case left a database here, and creating the settings table in it again would
    // fail, hence the removal first.
    make_db(db, chosen.string());
    ::unsetenv("VEXLUME_HOME");
    vx::paths::apply_data_home_setting(db);
    // Makes the next lookup read the variable that the redirect has just set.
    vx::paths::testing::reset();
    EXPECT_EQ(vx::paths::data_home_dir(), chosen);
}

TEST_F(PathsTest, RedirectDoesNothingWhenVexlumeHomeIsPresent) {
    const fs::path db = home.home() / ".vexlume" / "data.db";
    const fs::path other = home.root() / "other";
    make_db(db, other.string());
    // Presence alone decides: an empty or blank value stops the redirect too, although the root
    // lookup treats such a value as not set.
    for (const std::string& value : {home.data_home().string(), std::string(), std::string("  ")}) {
        ::setenv("VEXLUME_HOME", value.c_str(), 1);
        vx::paths::apply_data_home_setting(db);
        EXPECT_EQ(env_value("VEXLUME_HOME"), value);
        EXPECT_FALSE(fs::exists(other)) << "'" << value << "'";
    }
}

// The probe copied into made-up layouts: the upward search from the
// executable's real location, in a fresh process each time. Without an
// installed root the data home is the per-user default, created on the way.
TEST_F(PathsTest, RootIsFoundUpwardsFromTheExecutable) {
    // The probe reports its real location, so the expected paths must have links resolved as well,
    // or the string comparison could fail.
    const fs::path t = fs::canonical(home.root()) / "layouts";
    const fs::path xdg = home.root() / "xdg-data";
    const fs::path users = home.home() / ".local" / "share" / "vexlume";
    struct Case {
        const char* name;
        const char* exe_dir;                    // below the case folder
        std::vector<const char*> folders;       // made below the case folder
        std::vector<const char*> files;         // made below the case folder
        const char* want;                       // root below the case folder; null: `fallback`
        std::vector<std::string> env = {};
        fs::path fallback = {};
    };
    // The search covers four folders, counting the executable's own. From A/B/C/D/E it tries E, D,
    // C and B, so a mark in B is found and one in A is not.
    const Case cases[] = {
        {"fourth folder", "A/B/C/D/E", {"A/B/models"}, {}, "A/B"},
        {"fifth is too far", "A/B/C/D/E", {"A/models"}, {}, nullptr, {}, users},
        {"installed", "inst", {"inst/models", "inst/worker"}, {}, "inst"},
        {"worker only", "A/B", {"A/worker"}, {}, "A"},
        {"nearest wins", "A/B/C", {"A/models", "A/B/worker"}, {}, "A/B"},
        {"release build", "R/target/release", {"R/models"}, {}, "R"},
        {"checkout", "S/build-x/app", {"S/app/include", "S/workers"}, {}, nullptr, {}, users},
        {"models is a file", "F", {}, {"F/models"}, nullptr, {}, users},
        {"XDG_DATA_HOME", "X", {}, {}, nullptr, {"XDG_DATA_HOME=" + xdg.string()}, xdg / "vexlume"},
        {"relative XDG_DATA_HOME", "Y", {}, {}, nullptr, {"XDG_DATA_HOME=rel"}, users},
        {"blank VEXLUME_HOME", "V/bin", {"V/models"}, {}, "V", {"VEXLUME_HOME=  "}},
        {"empty VEXLUME_HOME", "W/bin", {"W/models"}, {}, "W", {"VEXLUME_HOME="}},
    };
    for (const auto& c : cases) {
        const fs::path base = t / c.name;
        for (const char* f : c.folders) fs::create_directories(base / f);
        for (const char* f : c.files) vx::testing::write_file(base / f, "x");
        fs::create_directories(base / c.exe_dir);
        const fs::path exe = base / c.exe_dir / "probe";
        fs::copy_file(VX_PATHS_PROBE, exe);
        // Removed before each run, so that finding the per-user folder later proves this very run
        // created it.
        fs::remove_all(users);

        std::vector<std::string> env;  // HOME decides unless the case sets XDG_DATA_HOME
        for (auto& e : child_env(home))
            if (!e.starts_with("XDG_DATA_HOME=")) env.push_back(e);
        env.insert(env.end(), c.env.begin(), c.env.end());
        const auto out = lines(run_child(exe, {}, env));
        const fs::path want = c.want ? base / c.want : c.fallback;
        ASSERT_EQ(out.size(), 3u) << c.name;
        EXPECT_EQ(out[0], want.string()) << c.name;
        EXPECT_EQ(out[1], exe.string()) << c.name;
        // The default data home matches the root in both situations: the installed root if one was
        // found, otherwise the per-user folder.
        EXPECT_EQ(out[2], want.string()) << c.name;
        if (!c.want) { EXPECT_TRUE(fs::is_directory(want)) << c.name; }
    }

    // A binary replaced while it runs still names its own path and folder.
    const fs::path exe = t / "fourth folder" / "A/B/C/D/E" / "probe";
    // On Linux the /proc/self/exe link reads with " (deleted)" at its end once the file is
    // unlinked; the printed path must not carry that suffix.
    const auto out = lines(run_child(exe, {"--unlink-self"}, child_env(home)));
    ASSERT_EQ(out.size(), 3u);
    // Confirms that the probe really removed its file, without which the path checks below would
    // prove nothing new.
    EXPECT_FALSE(fs::exists(exe));
    EXPECT_EQ(out[0], (t / "fourth folder" / "A/B").string());
    EXPECT_EQ(out[1], exe.string());
}

// The start-up order in a fresh process: redirect, then the root.
TEST_F(PathsTest, StoredDataHomeTakesEffectAtTheNextStart) {
    const fs::path base = fs::canonical(home.root()) / "install";
    // The "models" folder makes this the root whenever no redirect applies, so `base` is the
    // expected answer in the last two runs.
    fs::create_directories(base / "models");
    const fs::path exe = base / "probe";
    fs::copy_file(VX_PATHS_PROBE, exe);
    const fs::path db = home.home() / ".vexlume" / "data.db";
    const fs::path chosen = home.root() / "moved" / "home";

    make_db(db, " " + chosen.string() + " ");
    // Passing the database path makes the probe apply the redirect before it resolves the root.
    // The stored value has a space on each side, and the printed root has none.
    auto out = lines(run_child(exe, {db.string()}, child_env(home)));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], chosen.string());
    EXPECT_TRUE(fs::is_directory(chosen));

    // An explicit variable, even empty, wins over the stored choice.
    out = lines(run_child(exe, {db.string()}, child_env(home, {"VEXLUME_HOME="})));
    ASSERT_EQ(out.size(), 3u);
    // The empty variable blocks the redirect, then counts as blank in the root lookup, so the
    // upward search decides.
    EXPECT_EQ(out[0], base.string());

    // Back to the default after the value is cleared.
    fs::remove(db);
    make_db(db, "");
    out = lines(run_child(exe, {db.string()}, child_env(home)));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], base.string());
}

// The data home's layout names each place once: a plain name below a parent
// named before it, the data home itself and the places found elsewhere
// without one; no two places below the data home at one path.
TEST(DataLayout, EachPlaceHasOneNameBelowItsParent) {
    using vx::layout::Place;
    const fs::path home = "/h";
    std::set<fs::path> seen;
    std::set<Place> named;
    // One pass in table order: `named` holds just the rows already visited, so a row listed before
    // its parent fails.
    for (const vx::layout::PlaceRow& row : vx::layout::places()) {
        if (!vx::layout::in_data_home(row.place) || row.place == Place::data_home) {
            EXPECT_TRUE(row.name.empty()) << row.holds;
            EXPECT_EQ(row.parent, Place::data_home) << row.holds;
            named.insert(row.place);
            continue;
        }
        // Places outside the data home also enter `named`, so being named is not enough; the
        // parent must lie in the data home itself.
        EXPECT_TRUE(named.contains(row.parent) && vx::layout::in_data_home(row.parent)) << row.name;
        // The last component equals the whole name only if there is a single part: "a/b" would
        // give "b". The name ".." passes this test, hence the separate check for it.
        EXPECT_EQ(fs::path(row.name).filename(), fs::path(row.name)) << row.name;
        EXPECT_NE(row.name, "..");
        // The insert reports false for a path already present, which exposes two places sharing
        // one location.
        EXPECT_TRUE(seen.insert(vx::layout::path_in(home, row.place)).second) << row.name;
        named.insert(row.place);
    }
    // Fixed examples of whole chains: each parent's name is joined in turn below "/h", down to the
    // place itself.
    EXPECT_EQ(vx::layout::path_in(home, Place::hw_config), "/h/output/flow/hw.json");
    EXPECT_EQ(vx::layout::path_in(home, Place::tmp_run_cache), "/h/output/flow/.tmp/_cache");
    EXPECT_EQ(vx::layout::path_in(home, Place::proxy_cache), "/h/cache/proxy");
    EXPECT_EQ(vx::layout::row(Place::output).owner, vx::layout::Owner::user);
    EXPECT_EQ(vx::layout::row(Place::data_home).owner, vx::layout::Owner::program);
}
