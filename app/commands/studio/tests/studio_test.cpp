// Project files and the recent-projects list on real folders, with the kernel
// database under a temporary HOME: the extension rule, compact text kept in
// order, the size limit, each failing step with the original left alone, the
// load rules, and the recent list's order, cap and repairs.
#include "vx/studio/studio.h"
#include "vx/studio/studio_messages.h"

#include "vx/file.h"
#include "vx/stale_siblings.h"
#include "vx/kernel/settings.h"
#include "vx/testing/test_home.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace fs = std::filesystem;
namespace studio = vx::app::studio;
namespace msg = vx::app::studio::msg;
using vx::Json;
using ::testing::StartsWith;

namespace {

Json parse(std::string_view text) { return vx::json::parse(text).value(); }

// Members are built in this order and destroyed in reverse, so the temporary home is there before
// the kernel and outlasts it.
struct Studio : ::testing::Test {
    vx::testing::TestHome home;
    vx::kernel::Kernel kernel;
    fs::path dir;
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so tests may use kernel.db()
        // without a check.
        ASSERT_TRUE(kernel.init());
        dir = home.root() / "work";
        fs::create_directories(dir);
    }
    std::string p(std::string_view name) const { return (dir / name).string(); }
    // The raw setting text, not the parsed list: comparing it before and after a call also shows a
    // rewrite that would parse to the same entries.
    std::string stored() const {
        return vx::kernel::setting_or_default(*kernel.db(), studio::kRecentKey, "<none>");
    }
    std::vector<std::string> recent_paths() const {
        std::vector<std::string> out;
        for (const auto& e : studio::load_recent_projects(kernel)) out.push_back(e.path);
        return out;
    }
    // Counts the direct children of the work folder, hidden names too, so a leftover temporary
    // sibling raises the number.
    size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir), {})); }
};

TEST(ProjectPath, ExtensionIsEnsuredOnTheTrimmedPath) {
    const struct {
        std::string_view in, out;
    } cases[] = {
        {"/w/ep1", "/w/ep1.vxlproj"},
        {"/w/ep1.json", "/w/ep1.vxlproj"},
        {"/w/ep.1", "/w/ep.vxlproj"},
        {"  /w/ep1.VXLPROJ  ", "/w/ep1.VXLPROJ"},
        {"/w/.vxlproj", "/w/.vxlproj.vxlproj"},
        {"\u3000/w/第1集\t", "/w/第1集.vxlproj"},
        {"/w/ep.", "/w/ep.vxlproj"},
        {"/w/dir/", "/w/dir.vxlproj"},
        {"/w/ep1.vxlproj/./", "/w/ep1.vxlproj"},
        {"", ""},
        {"/", "/"},
        {"/w/..", "/w/.."},
    };
    // The rows fix the edge cases: only the last suffix is replaced ("/w/ep.1" becomes
    // "/w/ep.vxlproj"), an extension in capitals is kept, a name that is nothing but ".vxlproj"
    // counts as a stem, and a path without a usable file name comes back as it is.
    for (const auto& c : cases) EXPECT_EQ(studio::with_project_extension(c.in), c.out) << c.in;
}

TEST_F(Studio, SaveWritesCompactTextInTheOrderSentAndLoadsItBack) {
    const std::string text =
        R"({"version":2,"tracks":[{"id":"t1","kind":"auto","clips":[]}],"zeta":{"b":1,"a":"第1集"},"savedAt":1767225600000})";
    const fs::path target = dir / "new" / "sub" / "ep1.vxlproj";
    // Neither "new" nor "sub" exists yet, so the save has to make both folders, and the path is
    // sent without its extension.
    auto saved = studio::save_project(kernel, (dir / "new" / "sub" / "ep1").string(), parse(text));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, target.string());
    EXPECT_EQ(vx::testing::read_file(target), text);
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), {}), 1);  // no sibling left

    auto loaded = studio::load_project(kernel, target.string());
    ASSERT_TRUE(loaded) << loaded.error();
    // In the text "zeta" stands before "savedAt" and "b" before "a", so a parser or writer that
    // sorted keys would fail here.
    EXPECT_EQ(vx::json::write(*loaded), text);

    auto recent = studio::load_recent_projects(kernel);
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_EQ(recent[0].path, target.string());
    EXPECT_EQ(recent[0].name, "ep1");
    // Ten digits mean seconds; a time in milliseconds, like savedAt in the document, has thirteen.
    EXPECT_EQ(std::to_string(recent[0].openedAt).size(), 10u);
    EXPECT_EQ(stored(), fmt::format(R"([{{"path":"{}","name":"ep1","openedAt":{}}}])", target.string(),
                                    recent[0].openedAt));
}

TEST_F(Studio, SaveRefusesBeforeTouchingAnything) {
    // Both the path and the document are wrong here, and the document's error is expected, so that
    // check must come first.
    EXPECT_EQ(studio::save_project(kernel, "", parse("[]")).error(), msg::kDocNotObject);
    EXPECT_EQ(studio::save_project(kernel, "   ", parse("{}")).error(), msg::kPathEmpty);

    // The limit holds the compact text inclusive: {"a":"…"} has 8 bytes around the string.
    const size_t limit = studio::kLimits.max_project_bytes;
    Json doc = Json::object();
    doc["a"] = std::string(limit - 8, 'x');
    ASSERT_TRUE(studio::save_project(kernel, p("big"), doc));
    EXPECT_EQ(fs::file_size(dir / "big.vxlproj"), limit);
    const std::string before = stored();
    // One more byte of padding makes the compact text limit + 1 bytes long, the smallest size that
    // is refused.
    doc["a"] = std::string(limit - 7, 'x');
    EXPECT_EQ(studio::save_project(kernel, p("bigger"), doc).error(), fmt::format(msg::kDocTooLarge, 64));
    EXPECT_FALSE(fs::exists(dir / "bigger.vxlproj"));
    // The one entry is big.vxlproj: the refused save left neither a target nor a temporary file.
    EXPECT_EQ(entries(), 1u);
    EXPECT_EQ(stored(), before);
}

TEST_F(Studio, EachFailedStepKeepsTheOriginalAndTheRecentList) {
    vx::testing::write_file(dir / "ep1.vxlproj", "{\"old\":1}");
    // A regular file stands where "plain/ep2" needs a folder, which makes the step that creates
    // folders fail.
    vx::testing::write_file(dir / "plain", "");
    vx::file_testing::fail_atomic_writes_to("ep1.vxlproj");  // the sibling's write fails half way
    fs::create_directories(dir / "taken.vxlproj" / "inner");  // the rename cannot replace it
    const std::string before = stored();
    const struct {
        // Each prefix is the message template less its last two characters, so the comparison does
        // not depend on the detail that follows.
        std::string path, prefix;
    } cases[] = {
        {p("ep1"), std::string(msg::kWriteFailed.substr(0, msg::kWriteFailed.size() - 2))},
        {p("taken"), std::string(msg::kSaveFailed.substr(0, msg::kSaveFailed.size() - 2))},
        {p("plain/ep2"), std::string(msg::kCreateDirFailed.substr(0, msg::kCreateDirFailed.size() - 2))},
    };
    for (const auto& c : cases) {
        auto r = studio::save_project(kernel, c.path, parse(R"({"new":2})"));
        ASSERT_FALSE(r) << c.path;
        EXPECT_THAT(r.error(), StartsWith(c.prefix)) << r.error();
    }
    vx::file_testing::fail_atomic_writes_to("");
    EXPECT_EQ(vx::testing::read_file(dir / "ep1.vxlproj"), "{\"old\":1}");
    EXPECT_TRUE(fs::is_directory(dir / "taken.vxlproj" / "inner"));
    // A failed write and a failed rename must both remove their own sibling; the name check finds
    // one left by either.
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_FALSE(vx::is_unique_sibling_name(e.path().filename().string())) << e.path();
    // A project enters the recent list only after its save succeeded, so three failures leave the
    // stored text as it was.
    EXPECT_EQ(stored(), before);
}

TEST_F(Studio, ASaveSweepsTheStaleSiblingsOfItsFolder) {
    // What saves killed an hour ago left; a sibling of a save under way is fresh.
    const fs::path stale = vx::unique_sibling(dir / "ep1.vxlproj"), fresh = vx::unique_sibling(dir / "ep1.vxlproj");
    // This sibling belongs to another target with another extension, which shows that the sweep
    // covers the folder and not just the file being saved.
    const fs::path other = vx::unique_sibling(dir / "clip.mp4", ".mp4");
    for (const auto& f : {stale, fresh, other}) vx::testing::write_file(f, "half");
    // Two hours back is past the one-hour age, while "fresh" keeps the time of its writing a
    // moment ago.
    for (const auto& f : {stale, other}) fs::last_write_time(f, fs::file_time_type::clock::now() - std::chrono::hours(2));
    ASSERT_TRUE(studio::save_project(kernel, p("ep1"), parse(R"({"new":2})")));
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(other));
    EXPECT_TRUE(fs::exists(fresh));
}

// Which saver comes last is not fixed, so the test asks only that the file holds one saver's
// document from start to end.
TEST_F(Studio, OverlappingSavesOfOneTargetEachLandWhole) {
    std::vector<std::thread> savers;
    std::atomic<int> ok = 0;
    for (int i = 0; i < 8; ++i)
        savers.emplace_back([&, i] {
            Json doc = Json::object();
            doc["saver"] = i;
            // Each saver pads with its own letter, 'a' to 'h', so a file mixed from two saves
            // would show in the pad.
            doc["pad"] = std::string(200000, static_cast<char>('a' + i));
            ok += studio::save_project(kernel, p("ep1"), doc).has_value();
        });
    // All threads must have ended before ok is read and before the locals they captured by
    // reference go away.
    for (auto& t : savers) t.join();
    EXPECT_EQ(ok, 8);
    auto last = studio::load_project(kernel, p("ep1.vxlproj"));
    ASSERT_TRUE(last) << last.error();
    const int i = (*last)["saver"].get<int>();
    // The saver number picks the letter to expect: if saver 3 landed last, the pad must be 200000
    // times 'd'.
    EXPECT_EQ((*last)["pad"], std::string(200000, static_cast<char>('a' + i)));
    EXPECT_EQ(entries(), 1u);
}

TEST_F(Studio, LoadReadsTheResolvedFileAndNamesEachFault) {
    vx::testing::write_file(dir / "ep1.vxlproj", R"({"version":2})");
    vx::testing::write_file(dir / "notes.txt", R"({"n":1})");
    vx::testing::write_file(dir / "crlf.vxlproj", "{}\r\n");
    // The leading spaces and the missing extension are both put right before the read, and the
    // recent list gets the resolved path rather than the text sent.
    auto stem = studio::load_project(kernel, "  " + p("ep1"));
    ASSERT_TRUE(stem) << stem.error();
    EXPECT_EQ(recent_paths(), std::vector<std::string>{p("ep1.vxlproj")});
    // This file exists under the name given, so it is loaded as it is and ".txt" is not swapped
    // for the project extension.
    ASSERT_TRUE(studio::load_project(kernel, p("notes.txt")));
    // White space after the document is allowed; the "{}x" row below shows that other trailing
    // text is not.
    ASSERT_TRUE(studio::load_project(kernel, p("crlf.vxlproj")));

    // Taken after the good loads, which add to the list, so that it can prove the failing ones do
    // not.
    const std::string before = stored();
    vx::testing::write_file(dir / "huge.vxlproj", "");
    fs::resize_file(dir / "huge.vxlproj", studio::kLimits.max_project_bytes + 1);
    const struct {
        std::string file, bytes, want;  // want: the whole text, or its start when it ends in ": "
    } cases[] = {
        {"", "", "工程文件不存在: "},
        {"missing", "", "工程文件不存在: "},
        {"huge.vxlproj", "", std::string(msg::kFileTooLarge)},
        {"array.vxlproj", "[1,2]", std::string(msg::kNotObject)},
        {"trailing.vxlproj", "{}x", "工程文件格式错误: "},
        {"bom.vxlproj", "\xEF\xBB\xBF{}", "工程文件格式错误: "},
        {"latin1.vxlproj", "{\"a\":\"\xE9t\xE9\"}", fmt::format(msg::kReadFailed, msg::kNotUtf8)},
        {"folder.vxlproj", "", "读取工程失败: "},
    };
    fs::create_directories(dir / "folder.vxlproj");
    for (const auto& c : cases) {
        // Rows without bytes write nothing: "missing" stays missing, the huge file keeps its size
        // and the folder stays a folder.
        if (!c.bytes.empty()) vx::testing::write_file(dir / c.file, c.bytes);
        // An empty name is sent as an empty path, because p("") would name the work folder
        // instead.
        auto r = studio::load_project(kernel, c.file.empty() ? "" : p(c.file));
        ASSERT_FALSE(r) << c.file;
        if (c.want.ends_with(": "))
            EXPECT_THAT(r.error(), StartsWith(c.want)) << c.file;
        else
            EXPECT_EQ(r.error(), c.want) << c.file;
    }
    EXPECT_EQ(stored(), before);
}

TEST_F(Studio, RecentListKeepsTwelveNewestFirstOnePerPathText) {
    // Thirteen touches are one more than the cap. None of these files exists: touching does not
    // look at the disk, and recent_paths reads the list without the filter for missing files.
    for (int i = 0; i < 13; ++i) studio::touch_recent_project(kernel, p(fmt::format("p{}.vxlproj", i)));
    auto paths = recent_paths();
    ASSERT_EQ(paths.size(), 12u);
    EXPECT_EQ(paths.front(), p("p12.vxlproj"));
    EXPECT_EQ(paths.back(), p("p1.vxlproj"));  // p0 was dropped

    // Touching a listed path moves it: the old p5 goes, the new one is put in front, and the count
    // stays at 12 with p12 now second.
    studio::touch_recent_project(kernel, p("p5.vxlproj"));
    paths = recent_paths();
    EXPECT_EQ(paths.size(), 12u);
    EXPECT_EQ(paths[0], p("p5.vxlproj"));
    EXPECT_EQ(paths[1], p("p12.vxlproj"));

    // The list is full, so this new entry pushes out the oldest one, p1, and the count is still 12
    // for the checks below.
    studio::touch_recent_project(kernel, p("P5.vxlproj"));
    EXPECT_EQ(recent_paths()[1], p("p5.vxlproj"));  // another case is another entry

    // Forgetting needs the exact text; a miss still writes the list back.
    EXPECT_EQ(studio::forget_project(kernel, p("p5.vxlproj") + " ").size(), 12u);
    auto left = studio::forget_project(kernel, p("p5.vxlproj"));
    EXPECT_EQ(left.size(), 11u);
    EXPECT_EQ(left[0].path, p("P5.vxlproj"));
}

TEST_F(Studio, RecentProjectsDropsFilesThatAreGone) {
    for (auto name : {"a.vxlproj", "b.vxlproj", "c.vxlproj"}) {
        vx::testing::write_file(dir / name, "{}");
        // A load is enough to put a file on the list; no save is needed.
        ASSERT_TRUE(studio::load_project(kernel, p(name)));
    }
    const std::string all = stored();
    EXPECT_EQ(studio::recent_projects(kernel).size(), 3u);
    EXPECT_EQ(stored(), all);  // nothing gone, nothing written

    fs::remove(dir / "b.vxlproj");
    fs::create_directories(dir / "a.vxlproj.d");
    fs::remove(dir / "a.vxlproj");
    fs::rename(dir / "a.vxlproj.d", dir / "a.vxlproj");  // a folder now: no project file
    auto kept = studio::recent_projects(kernel);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].path, p("c.vxlproj"));
    // load_recent_projects does not filter, so a single path here proves that recent_projects
    // stored the shortened list and did not just return it.
    EXPECT_EQ(recent_paths(), std::vector<std::string>{p("c.vxlproj")});
}

TEST_F(Studio, UnreadableStoredListReadsAsEmpty) {
    const char* texts[] = {
        "not json",
        R"([{"path":"/a","name":"a"}])",
        R"([{"path":"/a","name":"a","openedAt":-1}])",
        R"([{"path":"/a","name":"a","openedAt":1.5}])",
        R"([{"path":"/a","name":"a","openedAt":1}] x)",
    };
    for (const char* text : texts) {
        ASSERT_TRUE(vx::kernel::upsert_setting(*kernel.db(), studio::kRecentKey, text));
        EXPECT_TRUE(studio::recent_projects(kernel).empty()) << text;
        // As long as there is no file "/a", the list would come back empty even if a text did
        // parse, but then the shortened list would be stored. The unchanged text is what shows
        // that parsing failed.
        EXPECT_EQ(stored(), text);  // left for the next update to replace
    }
    // An unknown key does not spoil an entry, unlike a missing or wrong openedAt. The check uses
    // load_recent_projects because "/a" need not exist on disk.
    ASSERT_TRUE(vx::kernel::upsert_setting(*kernel.db(), studio::kRecentKey,
                                           R"([{"extra":0,"path":"/a","name":"a","openedAt":1}])"));
    EXPECT_EQ(studio::load_recent_projects(kernel).size(), 1u);
}

TEST_F(Studio, OverlappingUpdatesOfTheListKeepEveryChange) {
    std::vector<std::thread> writers;
    // Eight writers stay under the cap of 12, so a missing path can only be a lost update: two
    // threads reading the same list and the later save overwriting the earlier one.
    for (int i = 0; i < 8; ++i)
        writers.emplace_back([&, i] { studio::touch_recent_project(kernel, p(fmt::format("t{}.vxlproj", i))); });
    for (auto& t : writers) t.join();
    EXPECT_EQ(recent_paths().size(), 8u);
}

TEST(StudioWithoutDatabase, SavingWorksAndTheListIsEmpty) {
    vx::testing::TestHome home;
    // Without a database the list loads as empty and its save returns at once, so project files
    // must work with no help from the kernel.
    vx::kernel::Kernel bare;  // never initialised: no database
    auto saved = studio::save_project(bare, (home.root() / "ep").string(), parse("{}"));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_TRUE(studio::load_project(bare, *saved));
    EXPECT_TRUE(studio::recent_projects(bare).empty());
    EXPECT_TRUE(studio::forget_project(bare, *saved).empty());
}

TEST(ProjectName, IsTheFileStem) {
    const struct {
        std::string_view path, name;
    } cases[] = {{"/w/第1集.vxlproj", "第1集"}, {"/w/a.b.vxlproj", "a.b"}, {"/w/.env", ".env"}, {"/", ""}, {"", ""}};
    for (const auto& c : cases) EXPECT_EQ(studio::project_display_name(c.path), c.name) << c.path;
}

}  // namespace
