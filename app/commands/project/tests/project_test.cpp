// Projects and their assets in a real kernel database under a temporary home,
// the JSON forms the commands reply with, and the media scan of real folders.
#include "vx/project/project.h"
#include "vx/project/project_messages.h"

#include "vx/json.h"
#include "vx/kernel/records.h"
#include "vx/log.h"
#include "vx/paths.h"
#include "vx/testing/regex.h"
#include "vx/file.h"
#include "vx/stale_siblings.h"
#include "vx/testing/log_capture.h"
#include "vx/testing/test_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>
#include <thread>

namespace fs = std::filesystem;
namespace project = vx::app::project;
using vx::app::CreateProjectRequest;
using vx::app::ProjectAssetInput;
using vx::app::SaveAssetsRequest;
using vx::app::UpdateProjectRequest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vx::testing::MatchesRegex;

namespace {

// Exercises the project commands against a real database and the folder scan against real files,
// both under a temporary home. Each Projects test gets a fresh fixture with its own home and
// kernel, so no rows or files carry over. The tests act through the public commands and use raw
// SQL where they need to see or plant what a command would not show or write. This helper gives
// the JSON text that the exact-form checks compare.
template <class T>
std::string json(const T& value) {
    return vx::json::write(vx::to_json_value(value));
}

// Members are built in order and destroyed in reverse, so the temporary home exists before the
// kernel and outlives it. Keep home declared first.
struct Projects : ::testing::Test {
    vx::testing::TestHome home;
    vx::kernel::Kernel kernel;
    void SetUp() override { ASSERT_TRUE(kernel.init()); }

    // Takes the id without checking the result, so it needs the database that SetUp opened.
    std::string create(std::string title = "ep") { return project::create_project(kernel, {std::move(title)})->id; }
    // Creates any missing parent folders below "media" and returns the full path of a file that
    // holds one byte.
    fs::path file(const fs::path& rel) {
        const fs::path p = home.root() / "media" / rel;
        fs::create_directories(p.parent_path());
        vx::testing::write_file(p, "x");
        return p;
    }
    // Reads one text column of every row. value() throws when the query fails, so a wrong
    // statement fails the test instead of looking like an empty table.
    std::vector<std::string> column(std::string_view sql) {
        return vx::kernel::db_query(*kernel.db(), sql, {},
                                    vx::kernel::RowReader<std::string>(vx::kernel::text_from_row))
            .value();
    }
};

// Folder and content are optional, and content comes last: to give a text without a folder, pass
// std::nullopt for the folder.
ProjectAssetInput input(std::string type, std::string label, std::string path,
                        std::optional<std::string> folder = std::nullopt,
                        std::optional<std::string> content = std::nullopt) {
    return {std::move(type), std::move(label), std::move(path), std::move(folder), std::move(content)};
}

// Timeline, cover and status are left absent, so an update made with this keeps their stored
// values.
UpdateProjectRequest change(std::string id, std::optional<std::string> title = std::nullopt,
                            std::optional<std::string> script = std::nullopt) {
    return {std::move(id), std::move(title), std::move(script), std::nullopt, std::nullopt, std::nullopt};
}

// Accepts a time with no fraction or with exactly 3, 6 or 9 digits of it, and wants the offset
// spelled +00:00: 2024-01-02T03:04:05.123+00:00 matches, while a fraction of .12 or a final Z does
// not.
constexpr std::string_view kTime =
    R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{3}|\.[0-9]{6}|\.[0-9]{9})?\+00:00)";

// Follows one project from creation to deletion, with a second one beside it to show the list
// order and that failed calls add no row.
TEST_F(Projects, CreateListGetUpdateDelete) {
    auto made = project::create_project(kernel, {""});
    ASSERT_TRUE(made);
    // Doubled braces are fmt escapes: {{36}} reaches the pattern as the repeat count {36}, and {0}
    // puts the time pattern in both places. The pattern alone does not make the two times equal,
    // which is why they are compared below.
    EXPECT_THAT(json(*made),
                MatchesRegex(fmt::format(R"(\{{"id":"[0-9a-f-]{{36}}","title":"","status":"draft",)"
                                         R"("script_text":null,"timeline_json":null,"cover_path":null,)"
                                         R"("created_at":"{0}","updated_at":"{0}"\}})",
                                         kTime)));
    EXPECT_EQ(made->created_at, made->updated_at);
    // Gives the second project a later time, so that the newest-first order is certain.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const std::string later = create("later");
    auto listed = project::list_projects(kernel);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].id, later);
    // Shows that the record create_project assembles itself equals the row that was stored.
    EXPECT_EQ((*listed)[1], *made);

    auto got = project::get_project(kernel, made->id);
    ASSERT_TRUE(got);
    // The project's keys, then its assets; text and value forms alike.
    const std::string project_text = json(*made);
    // Cuts the closing brace off the project's JSON and appends the assets member, which proves
    // that the project keys come first and unchanged.
    EXPECT_EQ(json(*got), project_text.substr(0, project_text.size() - 1) + R"(,"assets":[]})");
    EXPECT_EQ(vx::to_json_text(*got), json(*got));
    EXPECT_TRUE(vx::record_table_problems<project::ProjectDetail>().empty());

    // Only the id: everything kept, a new updated_at.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto touched = project::update_project(kernel, change(made->id));
    ASSERT_TRUE(touched);
    EXPECT_EQ(touched->title, "");
    // The times are compared as texts. That follows real time because the fields run from year
    // down to fraction and the offset is the same; the pause before the update makes the
    // difference strict.
    EXPECT_GT(touched->updated_at, made->updated_at);
    EXPECT_EQ(touched->created_at, made->created_at);
    // Supplies every field, in the order id, title, script, timeline, cover, status.
    auto scripted = project::update_project(kernel, {made->id, "t", "s1", "[1]", "/c.png", "done"});
    EXPECT_EQ(json(*scripted), fmt::format(R"({{"id":"{}","title":"t","status":"done","script_text":"s1",)"
                                           R"("timeline_json":"[1]","cover_path":"/c.png","created_at":"{}",)"
                                           R"("updated_at":"{}"}})",
                                           made->id, made->created_at, scripted->updated_at));
    // An absent script keeps "s1", and the next line shows that an empty one replaces it.
    EXPECT_EQ(project::update_project(kernel, change(made->id))->script_text, "s1");
    EXPECT_EQ(project::update_project(kernel, change(made->id, std::nullopt, ""))->script_text, "");

    EXPECT_EQ(project::get_project(kernel, "nope").error(), project::msg::kNoProject);
    EXPECT_EQ(project::update_project(kernel, change("nope", "x")).error(), project::msg::kNoProject);
    // The failed update of an unknown id has inserted nothing. Joining with an empty text turns
    // the count into text for the text row reader behind column().
    EXPECT_THAT(column("SELECT COUNT(*) || '' FROM projects"), ElementsAre("2"));
    // Deleting an unknown project is no failure.
    EXPECT_TRUE(project::delete_project(kernel, "nope"));

    // A real file is registered so that the checks after the deletion can tell the two apart: the
    // asset row goes, the file stays.
    const fs::path a = file("a.png");
    ASSERT_EQ(project::save_assets(kernel, {made->id, {input("image", "a", a.string())}}), 1u);
    ASSERT_TRUE(project::delete_project(kernel, made->id));
    EXPECT_TRUE(column("SELECT id FROM assets").empty());
    EXPECT_TRUE(fs::exists(a));
    EXPECT_EQ(project::get_project(kernel, made->id).error(), project::msg::kNoProject);
}

// This kernel never had init() called, so it has no database. The save is given an empty batch,
// which shows that the database check does not depend on there being something to insert.
TEST_F(Projects, WithoutADatabaseEveryCommandFails) {
    vx::kernel::Kernel none;
    EXPECT_EQ(project::list_projects(none).error(), "Database not available");
    EXPECT_EQ(project::get_project(none, "x").error(), "Database not available");
    EXPECT_EQ(project::save_assets(none, {"x", {}}).error(), "Database not available");
}

TEST_F(Projects, SavedAssetsAndTheirMetadata) {
    const std::string id = create();
    EXPECT_EQ(project::save_assets(kernel, {id, {}}), 0u);
    // With the same empty batch a known project returns 0 rows and an unknown one fails, so the
    // project check comes before the loop.
    EXPECT_EQ(project::save_assets(kernel, {"nope", {}}).error(), project::msg::kNoProject);

    // Held in an optional so that capturing can end right after the save, before the checks that
    // follow.
    auto capture = std::make_optional<vx::testing::LogCapture>(vx::log::Filter::parse("vexlume=debug"));
    const fs::path a = file("shots/a.png");
    const fs::path b = file("shots/b.png");
    const fs::path cwd = fs::current_path();
    // The input "shots/b.png" is relative and resolves only from here. The working directory
    // belongs to the whole process, so it is put back as soon as the save returns.
    fs::current_path(home.root() / "media");
    // One input for each rule: a path with dots to normalise, content on a non-text asset, a
    // missing file, a relative path with a blank folder, a text with no path, a text whose folder
    // and content are only white space, and a folder registered as an asset.
    const std::vector<ProjectAssetInput> inputs = {
        input("image", "A", (home.root() / "media/./x/../shots/a.png").string(), "day1\\take\\2", "ignored"),
        input("image", "missing", (home.root() / "media/none.png").string()),
        input("voice", "B", "shots/b.png", "   "),
        input("text", "T", "", std::nullopt, "hello"),
        input("text", "blank", "free text", "\t", " \u3000"),
        input("video", "folder", (home.root() / "media/shots").string()),
    };
    auto saved = project::save_assets(kernel, {id, inputs});
    fs::current_path(cwd);
    const std::string log = capture->text();
    capture.reset();
    // Six inputs less the missing file.
    EXPECT_EQ(saved, 5u);
    EXPECT_THAT(log, HasSubstr(fmt::format(project::msg::kMissingFile, inputs[1].filePath)));

    auto got = project::get_project(kernel, id);
    ASSERT_TRUE(got);
    std::map<std::string, vx::kernel::ProjectAsset> by_label;
    // Keyed by label because the rows of one batch share their time, so their order is not what
    // this test is about.
    for (auto& asset : got->assets) by_label[*asset.label] = asset;
    ASSERT_EQ(by_label.size(), 5u);
    EXPECT_EQ(by_label["A"].file_path, a.string());
    EXPECT_EQ(by_label["A"].folder, "day1/take/2");
    EXPECT_EQ(by_label["A"].content, std::nullopt);
    EXPECT_EQ(by_label["B"].file_path, b.string());
    // The blank folder was stored as NULL metadata, and reading gives an empty text back.
    EXPECT_EQ(by_label["B"].folder, "");
    EXPECT_EQ(by_label["T"].file_path, "");
    EXPECT_EQ(by_label["T"].content, "hello");
    EXPECT_EQ(by_label["blank"].content, std::nullopt);
    EXPECT_EQ(by_label["folder"].file_path, (home.root() / "media/shots").string());
    // COALESCE makes SQL NULL visible as the word NULL, apart from an empty object. Labels sort by
    // bytes, capitals first: A, B, T, blank, folder. The text metadata is therefore third.
    EXPECT_THAT(column("SELECT COALESCE(metadata, 'NULL') FROM assets ORDER BY label"),
                ElementsAre(R"({"folder":"day1/take/2"})", "NULL", R"({"text":"hello"})", "NULL", "NULL"));
}

// The rows are inserted directly, because save_assets would not write metadata of these shapes.
TEST_F(Projects, StoredMetadataThatIsNoObjectReadsAsDefaults) {
    const std::string id = create();
    int n = 0;
    // Each entry is an SQL literal pasted into the statement: a real NULL, a text that is not
    // JSON, an array, and an object whose members have the wrong types. The counter makes the ids
    // a0 to a3 and the times t0 to t3.
    for (const char* meta : {"NULL", "'not json'", "'[1]'", R"('{"folder":3,"text":4}')"})
        ASSERT_TRUE(vx::kernel::db_execute(
            *kernel.db(),
            fmt::format("INSERT INTO assets (id, project_id, asset_type, label, file_path, metadata, created_at)"
                        " VALUES ('a{0}', ?1, 'text', NULL, '\\\\?\\x', {1}, 't{0}')",
                        n++, meta),
            {id}));
    auto got = project::get_project(kernel, id);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->assets.size(), 4u);
    // All four rows must read the same way, with an empty folder and null content. The stored path
    // \\?\x comes back as x, without its prefix.
    for (const auto& a : got->assets)
        EXPECT_EQ(json(a), fmt::format(R"({{"id":"{}","asset_type":"text","label":null,"file_path":"x",)"
                                       R"("folder":"","content":null,"created_at":"{}"}})",
                                       a.id, a.created_at));
    EXPECT_EQ(got->assets.front().id, "a3");  // newest first
}

// Reading must correct the spelling of a path whose file exists, and must keep the row of a file
// that cannot be found.
TEST_F(Projects, ReadingAProjectRepairsButNeverEmptiesIt) {
    const std::string id = create();
    const fs::path a = file("disk/a.png");
    const fs::path b = file("disk/b.png");
    ASSERT_EQ(project::save_assets(kernel, {id, {input("image", "a", a.string()), input("image", "b", b.string())}}), 2u);
    // Plants a path with a "./" in it, which save_assets would have normalised.
    ASSERT_TRUE(vx::kernel::db_execute(*kernel.db(), "UPDATE assets SET file_path = ?1 WHERE label = 'b'",
                                       {(home.root() / "media/disk/./b.png").string()}));
    // Moving the whole folder away and recreating it with only b.png leaves one registered file
    // missing and one present.
    fs::rename(home.root() / "media/disk", home.root() / "media/unplugged");  // the drive went away
    fs::create_directories(home.root() / "media/disk");
    vx::testing::write_file(b, "x");
    fs::remove(home.root() / "media/unplugged/b.png");

    auto got = project::get_project(kernel, id);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->assets.size(), 2u);  // a.png is missing but its row stays
    // Reads the table and not the reply, so it proves that the repaired path of b was written back
    // and that the path of a was left as it was.
    EXPECT_THAT(column("SELECT file_path FROM assets ORDER BY label"), ElementsAre(a.string(), b.string()));
}

// Covers the project check, a file that is already gone, two rows that share one file, and a text
// snippet.
TEST_F(Projects, UpdateAndDeleteAnAsset) {
    const std::string id = create();
    const std::string other = create("other");
    const fs::path a = file("a.png");
    ASSERT_EQ(project::save_assets(kernel, {id, {input("image", "a", a.string())}}), 1u);
    const std::string asset = column("SELECT id FROM assets").at(0);
    EXPECT_TRUE(project::update_asset(kernel, id, asset, ""));
    EXPECT_TRUE(project::update_asset(kernel, id, asset, ""));  // same label still counts
    // The asset id is right and the project id is not; both must match.
    EXPECT_EQ(project::update_asset(kernel, other, asset, "x").error(), project::msg::kNoAsset);
    // File deletion is requested here, yet the next check finds the file in place, because the
    // call fails before it reaches the disk.
    EXPECT_EQ(project::delete_asset(kernel, other, asset, true).error(), project::msg::kNoAsset);
    EXPECT_TRUE(fs::exists(a));
    // With the file already gone, the deletion below must still succeed and remove the row.
    fs::remove(a);
    EXPECT_TRUE(project::delete_asset(kernel, id, asset, true));
    EXPECT_TRUE(column("SELECT id FROM assets").empty());

    const fs::path c = file("c.png");
    // Two rows name the same file, so one can be deleted without the file and the other with it.
    ASSERT_EQ(project::save_assets(kernel, {id, {input("image", "c", c.string()), input("image", "c2", c.string())}}), 2u);
    auto ids = column("SELECT id FROM assets ORDER BY label");
    EXPECT_TRUE(project::delete_asset(kernel, id, ids[0], false));
    EXPECT_TRUE(fs::exists(c));
    EXPECT_TRUE(project::delete_asset(kernel, id, ids[1], true));
    EXPECT_FALSE(fs::exists(c));

    // A text snippet that names a file: deleting the snippet keeps the file.
    const fs::path named = file("named.txt");
    ASSERT_EQ(project::save_assets(kernel, {id, {input("text", "t", named.string())}}), 1u);
    EXPECT_TRUE(project::delete_asset(kernel, id, column("SELECT id FROM assets").at(0), true));
    EXPECT_TRUE(fs::exists(named));
}

// Checks which names count as media, how rows are sorted and how links to folders are followed.
TEST(MediaScan, KindsFoldersOrderAndLinks) {
    vx::testing::TestHome home;
    const fs::path root = home.root() / "scan";
    // Besides the media files there are names that must be left out: ".png" has its only dot in
    // front, "png" has no dot, "clip.mp4.part" is judged by its last extension, and "notes.txt"
    // has no media kind. Capital letters in extensions must not matter.
    for (auto rel : {"A.PNG", "b.Jpeg", "c.MP3", ".png", "png", "clip.mp4.part", "x.png", "b/a.png",
                     "sub/deep/v.webm", "sub/page.HTM", "notes.txt"}) {
        fs::create_directories((root / rel).parent_path());
        vx::testing::write_file(root / rel, "x");
    }
    // The root is already on the current path when this link is reached, so the scan does not
    // enter it again and ends.
    fs::create_directory_symlink(root, root / "sub/deep/loop");  // a link back to an ancestor
    // This link leads to a folder that is not on the current path, so a.png is reported twice,
    // under "b" and under "linked".
    fs::create_directory_symlink(root / "b", root / "linked");

    // The trailing slash is deliberate: the expected file paths are this text with the relative
    // path added, so a doubled slash would show.
    const std::string given = root.string() + "/";
    auto found = project::scan_folder(given);
    ASSERT_TRUE(found);
    std::vector<std::string> rows;
    for (const auto& e : *found) rows.push_back(fmt::format("{}|{}|{}|{}", e.folder, e.label, e.assetType, e.filePath));
    // Folders sort as bytes, the root's empty name first, then b, linked, sub and sub/deep. Within
    // the root "A.PNG" precedes "b.Jpeg".
    EXPECT_THAT(rows, ElementsAre("|A.PNG|image|" + given + "A.PNG", "|b.Jpeg|image|" + given + "b.Jpeg",
                                  "|c.MP3|voice|" + given + "c.MP3", "|x.png|image|" + given + "x.png",
                                  "b|a.png|image|" + given + "b/a.png", "linked|a.png|image|" + given + "linked/a.png",
                                  "sub|page.HTM|html|" + given + "sub/page.HTM",
                                  "sub/deep|v.webm|video|" + given + "sub/deep/v.webm"));
    EXPECT_EQ(json((*found)[0]),
              fmt::format(R"({{"filePath":"{}A.PNG","label":"A.PNG","assetType":"image","folder":""}})", given));

    // A regular file and a path that does not exist give the same failure, whereas an empty folder
    // succeeds with no rows.
    EXPECT_EQ(project::scan_folder((root / "x.png").string()).error(), project::msg::kNotAFolder);
    EXPECT_EQ(project::scan_folder((root / "none").string()).error(), project::msg::kNotAFolder);
    fs::create_directory(root / "empty");
    EXPECT_TRUE(project::scan_folder((root / "empty").string())->empty());
    EXPECT_EQ(project::asset_kind_for_extension("FLAC"), "voice");
}

TEST(MediaScan, NamesThatAreNotUtf8AreLeftOutAndStaleSiblingsSwept) {
    vx::testing::TestHome home;
    vx::testing::LogCapture log;
    const fs::path root = home.root() / "scan";
    // A lone byte E9 followed by a dot is not valid UTF-8.
    const std::string latin1 = "caf\xe9.png";
    vx::testing::write_file(root / latin1, "x");
    vx::testing::write_file(root / "ok.png", "x");
    // The folder's name is the invalid one here. The scan skips the folder as a whole, so
    // inner.png is not reported although its own name is fine.
    vx::testing::write_file(root / ("d\xe9j\xe0") / "inner.png", "x");
    const fs::path stale = vx::unique_sibling(root / "clip.mp4", ".mp4");
    vx::testing::write_file(stale, "half");
    // The temporary sibling is dated two hours back so that the sweep takes it for a leftover.
    fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(2));
    auto found = project::scan_folder(root.string());
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].filePath, (root / "ok.png").string());
    // One line for the file and one for the folder; nothing is logged for the file inside that
    // folder.
    EXPECT_EQ(log.count("文件名不是 UTF-8，扫描时跳过"), 2u);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_EQ(project::asset_kind_for_extension("tiff"), std::nullopt);
}

}  // namespace
