// Dataset image and saved graph listings over real folders in a temporary
// data home, and the two name rules on paths that no folder walk yields.
#include "vx/records/folder_listing.h"

#include "vx/testing/test_home.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace fs = std::filesystem;

namespace vx::records {
namespace {

// Checks which directory entries count as dataset images or saved graphs. make_folder fills a
// temporary folder with one-character files and with subfolders, and returns its path for the
// listing calls. The last test applies the two name rules to bare path strings, without touching
// the disk.
fs::path make_folder(const fs::path& dir, std::initializer_list<const char*> files,
                     std::initializer_list<const char*> folders) {
    fs::create_directories(dir);
    for (const char* f : files) vx::testing::write_file(dir / f, "x");
    for (const char* d : folders) fs::create_directories(dir / d);
    return dir;
}

TEST(FolderListing, DatasetImages) {
    vx::testing::TestHome home;
    auto dir = make_folder(home.data_home() / "dataset",
                           {"a.png", "b.jpg", "c.jpeg", "d.PNG", "e.JPG", "f.webp", "g", ".png", "x.tar.png",
                            "h.bmp", "i.gif", "j.tiff", "k.png.txt"},
                           {"frames.png", "sub"});
    auto got = list_image_files(dir);
    // Extensions match in lower case only, and the last one decides, so x.tar.png is in. The
    // folder frames.png is listed too, as entries are judged by name. A bare .png has no
    // extension.
    std::vector<fs::path> want;
    for (const char* n : {"a.png", "b.jpg", "c.jpeg", "frames.png", "x.tar.png"}) want.push_back(dir / n);
    // Directory iteration has no fixed order, so the result is sorted before comparing.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);

    auto empty = make_folder(home.data_home() / "empty", {}, {});
    EXPECT_TRUE(list_image_files(empty).empty());
    // An absent folder gives an empty list, just like an empty one.
    EXPECT_TRUE(list_image_files(home.data_home() / "absent").empty());
}

TEST(FolderListing, SavedGraphs) {
    vx::testing::TestHome home;
    auto dir = make_folder(home.data_home() / "graphs",
                           {"flow.json", "old.flow.json", "flow.JSON", ".json", "flow.json.bak", "notes.txt",
                            "my flow.json", "图.json", "\xff\xfe.json"},
                           {"archive.json"});
    // Compared without sorting, so the listing itself must return this order. The name that is not
    // valid UTF-8 is left out.
    EXPECT_EQ(list_saved_graph_names(dir),
              (std::vector<std::string>{"archive", "flow", "my flow", "old.flow", "图"}));
    EXPECT_TRUE(list_saved_graph_names(make_folder(home.data_home() / "none", {}, {})).empty());
    EXPECT_TRUE(list_saved_graph_names(home.data_home() / "absent").empty());
}

TEST(FolderListing, NameRulesOnPaths) {
    // A trailing slash or "/." still leaves the entry's own name in force, while ".." yields no
    // name. For "..json" the stem is a single dot.
    struct Case {
        const char* path;
        bool image;
        std::optional<std::string> graph;
    } cases[] = {
        {"dir/a.png", true, std::nullopt},
        {"dir/a.json", false, "a"},
        {"dir/a.b.json", false, "a.b"},
        {"dir/..json", false, "."},
        {"dir/a.json/", false, "a"},
        {"dir/a.png/.", true, std::nullopt},
        {"a.png/..", false, std::nullopt},
        {"/", false, std::nullopt},
        {"", false, std::nullopt},
        {"dir/.png", false, std::nullopt},
        {"dir/png", false, std::nullopt},
        {"dir/a.", false, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_dataset_image(c.path), c.image) << c.path;
        EXPECT_EQ(saved_graph_name(c.path), c.graph) << c.path;
    }
}

}  // namespace
}  // namespace vx::records
