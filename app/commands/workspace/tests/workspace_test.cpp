// The workspace folder on real folders, with the kernel database under a
// temporary HOME: where it is and what may be chosen, the file types, the
// listing's sub paths and order, deletion that never leaves the folder (links
// included), the media scan, and imports that never replace a file.
#include "vx/workspace/workspace.h"
#include "vx/workspace/workspace_messages.h"

#include "vx/kernel/records.h"
#include "vx/kernel/settings.h"
#include "vx/shell/output_dirs.h"
#include "vx/file.h"
#include "vx/stale_siblings.h"
#include "vx/testing/log_capture.h"
#include "vx/testing/test_home.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace fs = std::filesystem;
namespace ws = vx::app::workspace;
namespace msg = vx::app::workspace::msg;
using ::testing::StartsWith;

namespace {

// Gives each test a kernel on a temporary home and an existing folder "library" stored as the
// workspace. Tests fill that folder with file(), call the workspace functions directly and compare
// names, paths and the number of entries left at the top level.
struct Workspace : ::testing::Test {
    vx::testing::TestHome home;
    vx::kernel::Kernel kernel;
    fs::path root;
    void SetUp() override {
        ASSERT_TRUE(kernel.init());
        root = home.root() / "library";
        fs::create_directories(root);
        // workspace_root returns a canonical path, so the expected one must be canonical too;
        // otherwise a link anywhere above the temporary home would break every comparison with
        // root.
        root = fs::canonical(root);
        store(root.string());
    }
    // Writes the setting directly and so passes by the checks of set_workspace_path. That lets
    // tests plant values it would refuse, such as "/" or the path of a plain file.
    void store(const std::string& value) {
        ASSERT_TRUE(vx::kernel::upsert_setting(*kernel.db(), "workspace.path", value));
    }
    std::string stored() const { return vx::kernel::setting_or_default(*kernel.db(), "workspace.path", "<none>"); }
    // A file whose last write lies `age` seconds before a fixed moment.
    void file(const fs::path& p, int age = 0, std::string_view bytes = "x") {
        fs::create_directories(p.parent_path());
        vx::testing::write_file(p, bytes);
        // The clock is read at each call and one hour is taken off, then the age. A larger age
        // therefore means an older file: age 100 sorts after age 10 in a newest-first list. Files
        // written without this helper keep the present time and come before these.
        fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1) - std::chrono::seconds(age));
    }
    std::vector<std::string> names(const ws::Entries& rows) const {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r.name);
        return out;
    }
    // Counts entries of any kind, hidden ones included, so a temporary copy left behind by an
    // import would show up in the number.
    size_t top_level() const { return static_cast<size_t>(std::distance(fs::directory_iterator(root), {})); }
};

TEST_F(Workspace, RootIsTheSettingElseTheCanonicalOutputFolder) {
    EXPECT_EQ(ws::workspace_root(kernel), root.string());
    const fs::path output = vx::app::output_dir();
    // The blank values are dropped when the setting is read; "/" and "/usr" are read but refused
    // once resolved. All four must end at the output folder.
    for (const char* unset : {"", "   ", "/", "/usr"}) {  // blank, or a folder no library may be
        store(unset);
        // With the folder gone, the call has to create it. The canonical() in the comparison
        // throws on a missing path, so it checks the creation as well.
        fs::remove_all(output);
        const std::string got = ws::workspace_root(kernel);  // creates the folder again
        EXPECT_EQ(got, fs::canonical(output).string()) << unset;
    }
    // init() is never called on this kernel, so the setting cannot be read and the output folder
    // is the answer.
    vx::kernel::Kernel bare;  // no database
    EXPECT_EQ(ws::workspace_root(bare), fs::canonical(output).string());
}

TEST_F(Workspace, SetStoresTheCanonicalFolderAndRefusesDangerousOnes) {
    const fs::path real = home.root() / "media" / "new";
    fs::create_directories(home.root() / "media");
    fs::create_directory_symlink(home.root() / "media", home.root() / "alias");
    // The path has outer blanks, runs through a link and ends in a folder that does not exist. The
    // folder is created behind the link, as media/new, and that resolved path is what gets stored.
    ASSERT_TRUE(ws::set_workspace_path(kernel, "  " + (home.root() / "alias" / "new").string() + "  "));
    EXPECT_TRUE(fs::is_directory(real));
    EXPECT_EQ(stored(), fs::canonical(real).string());

    const std::string before = stored();
    // Relative paths fail before anything is created. The others are compared after resolving:
    // "/usr/" loses its slash, "/bin" may be a link into /usr, and the last case spells the home
    // folder by way of a link and "..".
    const struct {
        std::string path;
        std::string_view want;
    } cases[] = {
        {"lib", msg::kNotAbsolute},
        {"./lib", msg::kNotAbsolute},
        {"/", msg::kForbiddenFolder},
        {"/usr/", msg::kForbiddenFolder},
        {"/etc", msg::kForbiddenFolder},
        {"/bin", msg::kForbiddenFolder},
        {home.home().string(), msg::kForbiddenFolder},
        {(home.root() / "alias" / "..").string() + "/home", msg::kForbiddenFolder},
    };
    for (const auto& c : cases) {
        auto r = ws::set_workspace_path(kernel, c.path);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error(), c.want) << c.path;
    }
    // The folder check comes before the write, so a refusal leaves the earlier choice in place.
    EXPECT_EQ(stored(), before);
}

TEST(WorkspaceFileType, ByTheLastExtensionInAnyCase) {
    // Only the text after the last dot counts: "archive.tar.gz" is judged by "gz", ".png" by
    // "png", and "song." by an empty extension that matches no type.
    const struct {
        std::string_view name, type;
    } cases[] = {{"Clip.MP4", "video"},      {"notes.json", "text"}, {"page.htm", "html"}, {"pack.vhtml", "vhtml"},
                 {"archive.tar.gz", "other"}, {"README", "other"},   {".png", "image"},    {"song.", "other"},
                 {"a.FLAC", "audio"},         {"x.webp", "image"},   {"t.md", "text"},     {"clip.m4v", "video"}};
    for (const auto& c : cases) EXPECT_EQ(ws::file_type_of(c.name), c.type) << c.name;
}

TEST_F(Workspace, ListingPutsFoldersFirstThenNewestFiles) {
    file(root / "shots" / "1.png");
    file(root / "shots" / "2.png");
    // The inner folder counts as well, which makes three entries in "shots"; what lies deeper
    // would not be counted.
    fs::create_directories(root / "shots" / "inner");
    file(root / "older.mp4", 100);
    file(root / "newer.wav", 10);
    vx::testing::write_file(root / "ancient.txt", "x");
    // 24 * 365 * 60 hours are 21,900 days. A time before 1970 has no unsigned value in seconds, so
    // it is reported as 0 and the file sorts last.
    fs::last_write_time(root / "ancient.txt",
                        fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 60));  // before 1970

    // No sub path and an empty one both mean the workspace folder itself.
    for (const std::optional<std::string>& sub : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        auto rows = ws::list(kernel, sub);
        ASSERT_TRUE(rows) << rows.error();
        ASSERT_EQ(names(*rows), (std::vector<std::string>{"shots", "newer.wav", "older.mp4", "ancient.txt"}));
        const auto& dir = (*rows)[0];
        EXPECT_EQ(std::tie(dir.kind, dir.file_type, dir.size, dir.count),
                  std::make_tuple(std::string("dir"), std::string("dir"), uint64_t{0}, uint32_t{3}));
        EXPECT_EQ((*rows)[1].path, (root / "newer.wav").string());
        EXPECT_EQ((*rows)[1].file_type, "audio");
        EXPECT_EQ((*rows)[1].size, 1u);
        EXPECT_EQ((*rows)[3].modified, 0u);
    }
}

TEST_F(Workspace, NamesThatAreNotUtf8AreLeftOutAndStaleSiblingsSwept) {
    vx::testing::LogCapture log;
    // The byte 0xE9 opens a longer UTF-8 sequence, but a "." follows it, so the name is not valid
    // UTF-8.
    file(root / "caf\xe9.png");
    file(root / "ok.png");
    // Both names have the form of a temporary copy. Only the first is set back two hours below, so
    // age alone decides which one the listing sweeps away.
    const fs::path stale = vx::unique_sibling(root / "black2.mp4", ".mp4"), fresh = vx::unique_sibling(root / "a.png");
    vx::testing::write_file(stale, "half");
    vx::testing::write_file(fresh, "half");
    fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(2));
    auto rows = ws::list(kernel, std::nullopt);
    ASSERT_TRUE(rows) << rows.error();
    // The fresh sibling is listed, since it may belong to a copy still being written. It comes
    // first because its time is the present, while ok.png is an hour old.
    EXPECT_EQ(names(*rows), (std::vector<std::string>{fresh.filename().string(), "ok.png"}));
    EXPECT_TRUE(log.contains("文件名不是 UTF-8，列表时跳过"));
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(fresh));
    auto media = ws::scan_files(kernel);
    ASSERT_TRUE(media);
    // The sibling that the listing showed is absent here, as its name does not have a media type.
    ASSERT_EQ(media->size(), 1u);
    EXPECT_EQ((*media)[0].name, "ok.png");
}

TEST_F(Workspace, SubPathsStayBelowTheFolder) {
    file(root / "assets" / "raw" / "a.png");
    file(root / "a" / "b.png");
    auto raw = ws::list(kernel, std::string(" assets\\raw "));
    // The outer blanks are trimmed and the backslash becomes a slash, so this reads assets/raw.
    ASSERT_TRUE(raw) << raw.error();
    ASSERT_EQ(raw->size(), 1u);
    EXPECT_EQ(raw->front().path, root.string() + "/assets/raw/a.png");
    auto dot = ws::list(kernel, std::string("./a"));
    ASSERT_TRUE(dot) << dot.error();
    // Only names are compared: the sub path is joined as given, so the paths in these rows still
    // contain the "./".
    EXPECT_EQ(names(*dot), std::vector<std::string>{"b.png"});

    // These cover an absolute path, ".." as a whole part in either slash style, and drive letters
    // with and without a slash after the colon.
    for (const char* bad : {"/x", "..", "a/../b", "a\\..\\..\\b", "C:/Windows", "c:x"})
        EXPECT_EQ(ws::list(kernel, std::string(bad)).error(), msg::kBadSubPath) << bad;
    // A missing folder breaks no rule of form; it fails later, when the folder is opened, and so
    // has a different text.
    EXPECT_THAT(ws::list(kernel, std::string("missing")).error(), StartsWith("读取目录失败: "));
}

TEST_F(Workspace, DeleteRemovesOnlyInsideTheFolder) {
    file(root / "clip.mp4");
    file(root / "shots" / "deep" / "1.png");
    const fs::path outside = home.root() / "outside";
    file(outside / "victim.png");
    // Through this link, link/victim.png looks as if it were inside the workspace. The second
    // link, below "shots", checks that deleting a whole folder does not reach through it.
    fs::create_directory_symlink(outside, root / "link");
    fs::create_directory_symlink(outside, root / "shots" / "inner_link");

    // The root itself and any ".." are bad paths. "-other/x" begins with the same characters as
    // the root but is another folder, so it counts as outside. gone.png passes both location
    // checks and fails only on being read.
    const struct {
        std::string path;
        std::string want;  // whole text, or its start when it ends in ": "
    } refused[] = {
        {root.string(), std::string(msg::kBadPath)},
        {root.string() + "/", std::string(msg::kBadPath)},
        {root.string() + "/shots/../clip.mp4", std::string(msg::kBadPath)},
        {"clip.mp4", std::string(msg::kOutside)},
        {(outside / "victim.png").string(), std::string(msg::kOutside)},
        {root.string() + "-other/x", std::string(msg::kOutside)},
        {(root / "link" / "victim.png").string(), std::string(msg::kOutside)},
        {(root / "gone.png").string(), "读取失败: "},
    };
    for (const auto& c : refused) {
        auto r = ws::remove(kernel, c.path);
        ASSERT_FALSE(r) << c.path;
        // The system's own text follows the colon, so only the start is fixed.
        if (c.want.ends_with(": "))
            EXPECT_THAT(r.error(), StartsWith(c.want)) << c.path;
        else
            EXPECT_EQ(r.error(), c.want) << c.path;
    }
    EXPECT_TRUE(fs::exists(outside / "victim.png"));

    // Only the parent folder is resolved, never the last part, so the link itself is removed while
    // a path through it was refused above.
    ASSERT_TRUE(ws::remove(kernel, (root / "link").string()));  // the link goes, its target stays
    ASSERT_TRUE(ws::remove(kernel, (root / "shots").string()));  // with everything inside, links as links
    ASSERT_TRUE(ws::remove(kernel, (root / "clip.mp4").string()));
    EXPECT_EQ(top_level(), 0u);
    EXPECT_TRUE(fs::exists(outside / "victim.png"));
}

TEST_F(Workspace, ScanListsMediaNewestFirstAndSkipsWorkFoldersAndLinks) {
    // An empty workspace is a successful scan with no rows, not an error.
    auto empty = ws::scan_files(kernel);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->empty());

    // The ages differ so that the order is fixed: 10, 20, 30, 35, 36 and 40 seconds for the six
    // files expected. The text and HTML files are the newest and would lead the list if they were
    // taken for media.
    file(root / "a.png", 30);
    file(root / "b.txt", 0);
    file(root / "c.html", 0);
    file(root / "d.vhtml", 10);
    file(root / "sub" / "e.mp3", 20);
    // The "_work" ending is matched with its case and hides everything below the folder, however
    // deep. "Lora_Train_WORK" does not match, so its g.mp4 is expected.
    file(root / "lora_train_work" / "deep" / "f.png", 0);
    file(root / "Lora_Train_WORK" / "g.mp4", 40);
    // An export's cover goes with its video; a picture of that name without the video is the user's own.
    file(root / "final_1.mp4", 35);
    file(root / "final_1_cover.jpg", 35);
    file(root / "sub" / "mine_cover.jpg", 36);
    // The link leads back to the root, so a scan that entered it would never end. It is seen as a
    // link and not as a folder.
    fs::create_directory_symlink(root, root / "loop");
    auto rows = ws::scan_files(kernel);
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(names(*rows),
              (std::vector<std::string>{"d.vhtml", "e.mp3", "a.png", "final_1.mp4", "mine_cover.jpg", "g.mp4"}));
    EXPECT_EQ((*rows)[1].path, (root / "sub" / "e.mp3").string());
    EXPECT_EQ((*rows)[1].file_type, "audio");
    EXPECT_EQ((*rows)[1].kind, "file");
}

TEST_F(Workspace, ImportCopiesUnderFreeNamesAndRecordsTheCopies) {
    const fs::path src = home.root() / "camera";
    file(src / "photo.png", 0, "pixels");
    file(root / "here.png");
    file(root / "sub" / "deep.png");
    fs::create_directories(src / "folder");

    auto first = ws::import_files(kernel, {(src / "photo.png").string()});
    // The same source again: photo.png is taken by the first copy, so the second becomes
    // photo(1).png.
    auto second = ws::import_files(kernel, {(src / "photo.png").string()});
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, std::vector<std::string>{"photo.png"});
    EXPECT_EQ(*second, std::vector<std::string>{"photo(1).png"});
    EXPECT_EQ(vx::testing::read_file(root / "photo(1).png"), "pixels");

    // The missing file and the folder are passed over without an error. here.png is already at the
    // top level and is only named; deep.png lies one folder lower, so it is copied up.
    auto mixed = ws::import_files(kernel, {(src / "missing.png").string(), (src / "folder").string(),
                                           (root / "here.png").string(), (root / "sub" / "deep.png").string()});
    ASSERT_TRUE(mixed) << mixed.error();
    EXPECT_EQ(*mixed, (std::vector<std::string>{"here.png", "deep.png"}));
    EXPECT_EQ(ws::import_files(kernel, {(src / "missing.png").string()}).value(), std::vector<std::string>{});
    EXPECT_EQ(top_level(), 5u);  // here, sub, photo, photo(1), deep: no sibling left

    auto recorded = vx::kernel::db_query<std::string>(
        *kernel.db(), "SELECT path FROM workspace_imports ORDER BY path", {}, vx::kernel::text_from_row);
    ASSERT_TRUE(recorded) << recorded.error();
    // here.png is absent because nothing was copied for it. "(" (0x28) sorts before "." (0x2E),
    // which puts photo(1).png ahead of photo.png.
    EXPECT_EQ(*recorded, (std::vector<std::string>{(root / "deep.png").string(), (root / "photo(1).png").string(),
                                                   (root / "photo.png").string()}));

    // A relative source is a file below the data home, never one of the working folder.
    file(home.data_home() / "clips" / "take.png", 0, "take");
    file(home.root() / "cwd" / "clips" / "stray.png");
    const fs::path old_cwd = fs::current_path();
    // The working folder belongs to the whole process, so it is put back before the first
    // assertion; a failure there must not leave later tests in it.
    fs::current_path(home.root() / "cwd");
    auto relative = ws::import_files(kernel, {"clips/stray.png", "clips/take.png"});
    fs::current_path(old_cwd);
    ASSERT_TRUE(relative) << relative.error();
    // clips/stray.png exists only below the working folder, so it is looked up in the data home,
    // not found and skipped.
    EXPECT_EQ(*relative, std::vector<std::string>{"take.png"});

    // A workspace path that names a file: the copy fails and says which file.
    vx::testing::write_file(home.root() / "not_a_folder", "");
    // The file resolves to a canonical path, so it is accepted as the root. The error appears only
    // when a copy is to be written below it.
    store((home.root() / "not_a_folder").string());
    EXPECT_THAT(ws::import_files(kernel, {(src / "photo.png").string()}).error(), StartsWith("复制 photo.png 失败: "));
}

TEST_F(Workspace, ConcurrentImportsOfOneNameEndWithDistinctFiles) {
    const fs::path src = home.root() / "camera";
    std::vector<std::thread> importers;
    // Sized before any thread starts, so each importer writes its own element and no lock is
    // needed.
    std::vector<std::string> got(6);
    for (int i = 0; i < 6; ++i) {
        // Each source has its own content, its index, so a name can later be matched with the file
        // that was copied under it.
        file(src / std::to_string(i) / "photo.png", 0, std::to_string(i));
        importers.emplace_back([&, i] {
            auto r = ws::import_files(kernel, {(src / std::to_string(i) / "photo.png").string()});
            if (r && r->size() == 1) got[i] = r->front();
        });
    }
    for (auto& t : importers) t.join();
    std::set<std::string> distinct(got.begin(), got.end());
    EXPECT_EQ(distinct.size(), 6u);
    // Distinct names alone would not prove much; the content shows that every importer got the
    // name of its own copy and that none was overwritten.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(vx::testing::read_file(root / got[i]), std::to_string(i)) << got[i];
    EXPECT_EQ(top_level(), 6u);
}

TEST_F(Workspace, FreeNamesNumberTheStem) {
    // The number goes before the last dot: "a.b.c" has the stem "a.b". ".env" has an empty stem,
    // so the number comes first.
    const struct {
        std::string_view name, numbered;
    } cases[] = {{"photo.png", "photo(2).png"}, {"README", "README(2)"}, {".env", "(2).env"}, {"a.b.c", "a.b(2).c"}};
    for (const auto& c : cases) EXPECT_EQ(ws::numbered_name(c.name, 2), c.numbered) << c.name;
    fs::create_symlink(root / "nowhere", root / "x.png");  // a dangling link takes the name too
    EXPECT_EQ(ws::unique_import_path(root, "x.png"), root / "x(1).png");
    EXPECT_EQ(ws::unique_import_path(root, "y.png"), root / "y.png");
}

}  // namespace
