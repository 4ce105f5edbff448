// Whole files: reads with their system errors and size cap, of regular files
// only (a FIFO or a device fails at once), writes that never replace a FIFO
// or a device, the database files checked before SQLite opens them, atomic writes
// that replace content and leave no sibling behind, failures that leave the
// target and the folder as they were, and the options (kept mode, links
// followed or replaced, no replacing), and the same by name in an open folder.
#include "vx/file.h"
#include "vx/file_messages.h"
#include "vx/stale_siblings.h"
#include "vx/utf8.h"
#include "vx/testing/test_home.h"
#include "vx/testing/wait.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>

namespace fs = std::filesystem;

namespace {

size_t entries(const fs::path& dir) {
    size_t n = 0;
    for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it) ++n;
    return n;
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(File, ReadsWholeFilesAndNamesTheFault) {
    vx::testing::TestHome home;
    std::string big(200000, 'x');
    big += "end";
    vx::testing::write_file(home.root() / "big.bin", big);
    EXPECT_EQ(vx::read_file(home.root() / "big.bin"), big);
    vx::testing::write_file(home.root() / "empty", "");
    EXPECT_EQ(vx::read_file(home.root() / "empty"), "");

    const struct {
        fs::path path;
        size_t max;
        std::errc err;
    } cases[] = {
        {home.root() / "missing", SIZE_MAX, std::errc::no_such_file_or_directory},
        {home.root(), SIZE_MAX, std::errc::is_a_directory},
        {home.root() / "big.bin", big.size() - 1, std::errc::file_too_large},
    };
    for (const auto& c : cases) {
        auto r = vx::read_file(c.path, c.max);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error(), c.err) << c.path;
    }
    EXPECT_EQ(vx::read_file(home.root() / "big.bin", big.size()), big);
}

// Runs `op` on a thread of its own and waits a few seconds for it; a call
// still blocked on the FIFO at `fifo` then is let go (the FIFO's other ends
// opened and closed) and fails the test, rather than the test's time-out.
template <class Op>
auto without_blocking(const fs::path& fifo, Op op) {
    auto result = std::async(std::launch::async, op);
    if (result.wait_for(vx::testing::scaled(std::chrono::seconds(5))) != std::future_status::ready) {
        ADD_FAILURE() << "blocked on " << fifo;
        for (int flags : {O_WRONLY, O_RDONLY}) ::close(::open(fifo.c_str(), flags | O_NONBLOCK));
    }
    return result.get();
}

// A folder "nodes" holding a FIFO "fifo" and, where nodes can be made, a
// character node "zero" of our own with the numbers of /dev/zero, each with
// a link to it ("to-fifo", "to-zero").
struct Nodes {
    fs::path dir;
    bool have_device = false;
    explicit Nodes(const fs::path& root) : dir(root / "nodes") {
        fs::create_directories(dir);
        EXPECT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
        fs::create_symlink(dir / "fifo", dir / "to-fifo");
        have_device = ::mknod((dir / "zero").c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0;
        if (have_device) fs::create_symlink(dir / "zero", dir / "to-zero");
    }
    // The names to try: the device's only where there is one.
    std::vector<std::string> names() const {
        if (have_device) return {"fifo", "to-fifo", "zero", "to-zero"};
        return {"fifo", "to-fifo"};
    }
};

// A FIFO or a device, at the name or behind a link, is no file to read: the
// open fails at once (no writer needed, no endless read), by name in an open
// folder too; the text of each failure names the file.
TEST(File, ReadsOnlyRegularFilesAndNeverBlocks) {
    vx::testing::TestHome home;
    const Nodes nodes(home.root());
    const fs::path& dir = nodes.dir;
    for (const auto& name : nodes.names()) {
        SCOPED_TRACE(name);
        auto read = without_blocking(dir / "fifo", [&] { return vx::read_file(dir / name); });
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), std::errc::invalid_argument);
        auto opened = without_blocking(dir / "fifo", [&] { return vx::open_regular(dir / name); });
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), std::errc::invalid_argument);
    }
    auto folder = vx::OpenFolder::open(dir);
    ASSERT_TRUE(folder);
    auto by_name = without_blocking(dir / "fifo", [&] { return folder->read("fifo"); });
    ASSERT_FALSE(by_name);
    EXPECT_EQ(by_name.error(), std::errc::invalid_argument);

    // A regular file comes back with its size and a descriptor that blocks again.
    vx::testing::write_file(dir / "a.json", "{}");
    auto file = vx::open_regular(dir / "a.json", 2);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size, 2u);
    EXPECT_EQ(::fcntl(file->fd.get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(vx::open_regular(dir / "a.json", 1).error(), std::errc::file_too_large);

    const std::string shown = (dir / "g.json").string();
    EXPECT_EQ(vx::read_failure_text(dir / "g.json", std::make_error_code(std::errc::invalid_argument), 0),
              fmt::format(vx::msg::kNotRegularFile, shown));
    EXPECT_EQ(vx::read_failure_text(dir / "g.json", std::make_error_code(std::errc::file_too_large), 64u << 20),
              fmt::format(vx::msg::kFileOverBound, shown, "64 MiB"));
    EXPECT_EQ(vx::read_failure_text(dir / "g.json", std::make_error_code(std::errc::file_too_large), 4096),
              fmt::format(vx::msg::kFileOverBound, shown, "4096 字节"));
    const auto enoent = std::make_error_code(std::errc::no_such_file_or_directory);
    EXPECT_EQ(vx::read_failure_text(dir / "g.json", enoent, 0), fmt::format(vx::msg::kFileReadFailed, shown, enoent.message()));
}

// Writers never put a file in place of a FIFO or a device, whether it stands
// at the name or at the end of a followed link: the write fails with EINVAL
// at once and the node, and the link, stay. A link not followed is replaced
// by the file, as before.
TEST(File, WritesRefuseFifosAndDevicesAndKeepThem) {
    vx::testing::TestHome home;
    const Nodes nodes(home.root());
    const fs::path& dir = nodes.dir;
    const struct {
        const char* name;
        std::function<std::expected<void, std::error_code>(const fs::path&)> write;
    } writers[] = {
        {"write_file", [](const fs::path& p) { return vx::write_file(p, "x"); }},
        {"atomic", [](const fs::path& p) { return vx::write_file_atomic(p, "x"); }},
        {"atomic, links followed", [](const fs::path& p) { return vx::write_file_atomic(p, "x", {.follow_links = true}); }},
        {"atomic via a sibling",
         [](const fs::path& p) -> std::expected<void, std::error_code> {
             auto w = vx::write_file_atomic_via(p, p.parent_path() / ".sibling.tmp", "x");
             if (!w) return std::unexpected(w.error().error);
             return {};
         }},
    };
    for (const auto& w : writers) {
        for (const auto& name : nodes.names()) {
            const bool link = name.starts_with("to-");
            // Without following, the link itself is what a write replaces.
            if (link && std::string_view(w.name).starts_with("atomic") && !std::string_view(w.name).ends_with("followed"))
                continue;
            SCOPED_TRACE(std::string(w.name) + " to " + name);
            auto written = without_blocking(dir / "fifo", [&] { return w.write(dir / name); });
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error(), std::errc::invalid_argument);
            EXPECT_EQ(fs::symlink_status(dir / "fifo").type(), fs::file_type::fifo);
            if (nodes.have_device) {
                EXPECT_EQ(fs::symlink_status(dir / "zero").type(), fs::file_type::character);
            }
            if (link) {
                EXPECT_TRUE(fs::is_symlink(dir / name));
            }
        }
    }
    EXPECT_EQ(entries(dir), nodes.names().size());  // no sibling left behind
    ASSERT_TRUE(vx::write_file_atomic(dir / "to-fifo", "x"));
    EXPECT_EQ(vx::testing::read_file(dir / "to-fifo"), "x");
    EXPECT_EQ(fs::symlink_status(dir / "fifo").type(), fs::file_type::fifo);
}

// The database's files that SQLite would read: the database, its journal and
// its WAL file, each checked when it exists; missing ones are fine.
TEST(File, NamesADatabaseFileThatIsNoRegularFile) {
    vx::testing::TestHome home;
    const fs::path db = home.root() / "data.db";
    EXPECT_EQ(vx::non_regular_database_file(db), std::nullopt);
    vx::testing::write_file(db, "");
    vx::testing::write_file(home.root() / "data.db-journal", "");
    EXPECT_EQ(vx::non_regular_database_file(db), std::nullopt);
    for (const char* suffix : {"-wal", "-journal", ""}) {
        const fs::path planted = fs::path(db).concat(suffix);
        fs::remove(planted);
        ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
        EXPECT_EQ(vx::non_regular_database_file(db), planted);
    }
}

TEST(File, AtomicWriteReplacesContentAndLeavesNoSibling) {
    vx::testing::TestHome home;
    const fs::path dir = home.root() / "docs";
    fs::create_directories(dir);
    fs::path file = dir / "doc.json";
    ASSERT_TRUE(vx::write_file_atomic(file, "old content that is longer"));
    ASSERT_TRUE(vx::write_file_atomic(file, "new"));
    ASSERT_TRUE(vx::write_file_atomic(file, "unsynced", {.sync = false}));
    EXPECT_EQ(vx::testing::read_file(file), "unsynced");
    EXPECT_EQ(entries(dir), 1u);
}

TEST(File, AtomicWriteFailuresKeepTheTargetAndCleanUp) {
    vx::testing::TestHome home;
    // The folder does not exist.
    auto missing = vx::write_file_atomic(home.root() / "nope" / "x.json", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
    // The target is a folder: rename fails, the folder and its content stay.
    fs::path dir = home.root() / "taken";
    fs::create_directories(dir / "inner");
    size_t before = entries(home.root());
    ASSERT_FALSE(vx::write_file_atomic(dir, "x"));
    EXPECT_TRUE(fs::is_directory(dir / "inner"));
    EXPECT_EQ(entries(home.root()), before);
    // No replacing: the existing file stays as it was.
    fs::path key = home.root() / "key";
    ASSERT_TRUE(vx::write_file_atomic(key, "first", {.mode = 0600, .no_replace = true}));
    EXPECT_EQ(mode_of(key), 0600u);
    auto second = vx::write_file_atomic(key, "second", {.no_replace = true});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), std::errc::file_exists);
    EXPECT_EQ(vx::testing::read_file(key), "first");
    EXPECT_EQ(entries(home.root()), before + 1);
    // A write that fails half way (the injected fault) leaves the old file.
    vx::file_testing::fail_atomic_writes_to("key");
    auto half = vx::write_file_atomic(key, "a longer third text");
    vx::file_testing::fail_atomic_writes_to("");
    ASSERT_FALSE(half);
    EXPECT_EQ(half.error(), std::errc::io_error);
    EXPECT_EQ(vx::testing::read_file(key), "first");
    EXPECT_EQ(entries(home.root()), before + 1);
    EXPECT_TRUE(vx::write_file_atomic(key, "fourth"));
}

TEST(File, AtomicWriteKeepsModeAndFollowsOrReplacesLinks) {
    vx::testing::TestHome home;
    fs::path real = home.root() / "real.txt";
    vx::testing::write_file(real, "a");
    ::chmod(real.c_str(), 0640);
    fs::create_symlink(real, home.root() / "link.txt");

    ASSERT_TRUE(vx::write_file_atomic(home.root() / "link.txt", "b", {.keep_mode = true, .follow_links = true}));
    EXPECT_TRUE(fs::is_symlink(home.root() / "link.txt"));
    EXPECT_EQ(vx::testing::read_file(real), "b");
    EXPECT_EQ(mode_of(real), 0640u);

    ASSERT_TRUE(vx::write_file_atomic(home.root() / "link.txt", "c"));
    EXPECT_FALSE(fs::is_symlink(home.root() / "link.txt"));
    EXPECT_EQ(vx::testing::read_file(home.root() / "link.txt"), "c");
    EXPECT_EQ(vx::testing::read_file(real), "b");
}

TEST(File, AtomicWriteThroughTheCallersSiblingReusesItAndNamesTheFailedStep) {
    vx::testing::TestHome home;
    const fs::path dir = home.root();
    const fs::path target = dir / "ep1.vxlproj", temp = dir / ".ep1.vxlproj.7.tmp";
    // A sibling left by an earlier failure is truncated and reused.
    vx::testing::write_file(temp, "stale bytes of a failed save, longer than the new text");
    ASSERT_TRUE(vx::write_file_atomic_via(target, temp, "{}"));
    EXPECT_EQ(vx::testing::read_file(target), "{}");
    EXPECT_FALSE(fs::exists(temp));

    // A link at the sibling's name is never written through.
    const fs::path victim = dir / "victim";
    vx::testing::write_file(victim, "keep");
    fs::create_symlink(victim, temp);
    auto linked = vx::write_file_atomic_via(target, temp, "x");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().step, vx::AtomicStep::write);
    EXPECT_EQ(vx::testing::read_file(victim), "keep");
    fs::remove(temp);

    // The rename over a folder fails as the publishing step; the sibling goes.
    fs::create_directories(dir / "taken" / "inner");
    auto taken = vx::write_file_atomic_via(dir / "taken", temp, "x");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().step, vx::AtomicStep::publish);
    EXPECT_TRUE(fs::is_directory(dir / "taken" / "inner"));
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(vx::testing::read_file(target), "{}");
}

TEST(File, AnOpenFolderReadsAndWritesFilesByName) {
    vx::testing::TestHome home;
    const fs::path dir = home.root() / "entries";
    auto missing = vx::OpenFolder::open(dir);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
    fs::create_directories(dir);
    auto folder = vx::OpenFolder::open(dir);
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->path(), dir);

    ASSERT_TRUE(folder->write_atomic("a.json", "first, the longer one"));
    ASSERT_TRUE(folder->write_atomic("a.json", "second", {.sync = false}));
    EXPECT_EQ(vx::testing::read_file(dir / "a.json"), "second");
    EXPECT_EQ(folder->read("a.json"), "second");
    EXPECT_EQ(entries(dir), 1u);
    EXPECT_EQ(folder->read("b.json").error(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(folder->read("a.json", 3).error(), std::errc::file_too_large);
    EXPECT_EQ(folder->read(std::string(300, 'n')).error(), std::errc::filename_too_long);
    EXPECT_EQ(folder->write_atomic(std::string(300, 'n'), "x").error(), std::errc::filename_too_long);
    // The options and the injected fault work as they do for paths.
    EXPECT_EQ(folder->write_atomic("a.json", "x", {.no_replace = true}).error(), std::errc::file_exists);
    vx::file_testing::fail_atomic_writes_to("a.json");
    auto half = folder->write_atomic("a.json", "a longer third text");
    vx::file_testing::fail_atomic_writes_to("");
    EXPECT_EQ(half.error(), std::errc::io_error);
    EXPECT_EQ(vx::testing::read_file(dir / "a.json"), "second");
    EXPECT_EQ(entries(dir), 1u);

    // A removed folder takes no new file; one made again at its path is another folder.
    fs::remove_all(dir);
    EXPECT_EQ(folder->write_atomic("a.json", "x").error(), std::errc::no_such_file_or_directory);
    fs::create_directories(dir);
    EXPECT_EQ(folder->read("a.json").error(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(entries(dir), 0u);
}

TEST(File, RenameNoReplaceNeverReplacesAndKeepsTheSource) {
    vx::testing::TestHome home;
    const fs::path a = home.root() / "a", b = home.root() / "b", dangling = home.root() / "dangling";
    vx::testing::write_file(a, "a");
    vx::testing::write_file(b, "b");
    fs::create_symlink(home.root() / "gone", dangling);
    for (const fs::path& taken : {b, dangling}) {
        auto r = vx::rename_no_replace(a, taken);
        ASSERT_FALSE(r) << taken;
        EXPECT_EQ(r.error(), std::errc::file_exists);
        EXPECT_EQ(vx::testing::read_file(a), "a");
    }
    EXPECT_EQ(vx::testing::read_file(b), "b");
    ASSERT_TRUE(vx::rename_no_replace(a, home.root() / "c"));
    EXPECT_FALSE(fs::exists(a));
    EXPECT_EQ(vx::testing::read_file(home.root() / "c"), "a");
}

TEST(File, SiblingNamesAreHiddenFreshAndKeepTheEnding) {
    fs::path a = vx::unique_sibling("/x/clip.mp4", ".mp4");
    fs::path b = vx::unique_sibling("/x/clip.mp4", ".mp4");
    EXPECT_NE(a, b);
    EXPECT_EQ(a.parent_path(), "/x");
    EXPECT_TRUE(a.filename().string().starts_with(".clip.part-")) << a;
    EXPECT_EQ(a.extension(), ".mp4");
    EXPECT_EQ(a.filename().string().size(), std::string(".clip.part-.mp4").size() + 16);
    EXPECT_EQ(vx::unique_sibling("doc.json").extension(), ".tmp");

    // The start-up clean-up knows these names, and only these.
    for (const auto& p : {a, vx::unique_sibling("/x/doc.json"), vx::unique_sibling("/x/.a.part-b", "")})
        EXPECT_TRUE(vx::is_unique_sibling_name(p.filename().string())) << p;
    for (std::string_view n : {"clip.part-0123456789abcdef.mp4", ".clip.part-0123456789abcde.mp4",
                               ".clip.part-0123456789ABCDEF", ".clip.part-0123456789abcdefx", ".model.part",
                               ".clip.part-0123456789abcdef0.tmp"})
        EXPECT_FALSE(vx::is_unique_sibling_name(n)) << n;
}

TEST(File, SiblingsOfLongNamesFitNameMaxAndCanBeCreated) {
    vx::testing::TestHome home;
    // 254 bytes, as long as a name gets with its extension; and one of 3-byte characters.
    const std::string ascii = std::string(250, 'a') + ".mp4", wide = [] {
        std::string s;
        for (int i = 0; i < 80; ++i) s += "视";
        return s + ".wav";
    }();
    for (const auto& name : {ascii, wide}) {
        const fs::path target = home.root() / name;
        const fs::path temp = vx::unique_sibling(target, target.extension().string());
        EXPECT_LE(temp.filename().string().size(), 255u) << name;
        EXPECT_EQ(temp.extension(), target.extension());
        EXPECT_TRUE(vx::utf8::valid(temp.filename().string())) << temp;
        EXPECT_TRUE(vx::is_unique_sibling_name(temp.filename().string()));
        ASSERT_TRUE(vx::write_file(temp, "x")) << temp;
        ASSERT_TRUE(vx::write_file_atomic(target, "whole")) << name;
    }
}

TEST(File, AnAtomicWriteSweepsOnlyStaleSiblingsOfItsFolder) {
    vx::testing::TestHome home;
    const fs::path dir = home.root() / "d";
    fs::create_directories(dir / "sub");
    const auto old = fs::file_time_type::clock::now() - vx::kStaleSiblingAge - std::chrono::minutes(1);
    const fs::path stale = vx::unique_sibling(dir / "a.json"), fresh = vx::unique_sibling(dir / "b.json");
    const fs::path deeper = vx::unique_sibling(dir / "sub" / "c.json"), plain = dir / ".notes.part";
    for (const auto& f : {stale, fresh, deeper, plain}) vx::testing::write_file(f, "half");
    for (const auto& f : {stale, deeper, plain}) fs::last_write_time(f, old);
    const fs::path link = vx::unique_sibling(dir / "l.json");
    fs::create_symlink(plain, link);  // a link of that name is no leftover of ours
    ASSERT_TRUE(vx::write_file_atomic(dir / "new.json", "{}"));
    EXPECT_FALSE(fs::exists(stale));
    for (const auto& f : {fresh, deeper, plain}) EXPECT_TRUE(fs::exists(f)) << f;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(vx::remove_stale_siblings(dir / "sub"), 1u);
    EXPECT_FALSE(fs::exists(deeper));
}

}  // namespace
