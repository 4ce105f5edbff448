// The parts cache: names, the reuse test on real media, pruning by age and by
// size (sparse files), the free-space refusal and publishing.
#include "export_fixture.h"

#include "vx/paths.h"
#include "vx/timeline/parts_cache.h"
#include "vx/timeline/timeline_messages.h"

#include <fmt/format.h>

#include <fstream>

namespace vx::app::timeline {
namespace {

namespace fs = std::filesystem;
using testing::ExportTest;

using PartsCache = ExportTest;

// The tests run in the fixture's folders and follow a part through its life in the cache: naming,
// reuse, pruning, the check for free space and the move to the output folder. Names depend only on
// prefix and key, which is what lets a later export find an earlier part. Several tests build
// files that differ in a single property, so that just one rule can decide the result. The tests
// that need the cache folder create it first.
TEST_F(PartsCache, NamesComeFromPrefixAndKey) {
    auto a = part_path("clip", "k");
    EXPECT_EQ(a, part_path("clip", "k"));
    EXPECT_NE(a, part_path("gap", "k"));
    EXPECT_NE(a, part_path("clip", "k2"));
    EXPECT_EQ(a.parent_path(), vx::paths::data_home_dir() / "cache" / "parts");
    EXPECT_TRUE(video::testing::generated_name(a.filename().string(), "clip_", 16, ".mp4")) << a;
}

TEST_F(PartsCache, ReuseNeedsSizeAndALength) {
    fs::create_directories(parts_dir());
    const fs::path ok = parts_dir() / "clip_ok.mp4";
    // At 50 frames a second, 0.06 s is three frames, short enough to stay below the size limit
    // before padding.
    video::testing::make_media({"-f", "lavfi", "-i", "testsrc2=s=64x36:r=50:d=0.06", "-c:v", "libx264", "-preset",
                                "ultrafast", ok.string()});
    // The media must be smaller than 20,480 bytes, or the resize below would cut into it instead
    // of padding it.
    ASSERT_LT(fs::file_size(ok), 20'480u);
    fs::resize_file(ok, 20'480);  // zeros after the media still probe as 0.06 s
    const fs::path small = parts_dir() / "clip_small.mp4";
    fs::copy_file(ok, small);
    // One byte under the limit with the same media inside, so size alone can refuse it.
    fs::resize_file(small, 20'479);
    const fs::path junk = parts_dir() / "clip_junk.mp4";
    // At 30,000 bytes this passes the size test, which leaves the missing media length as the
    // reason for refusal.
    std::ofstream(junk) << std::string(30'000, 'x');

    EXPECT_EQ(reusable_part(ok), ok.string());
    EXPECT_EQ(reusable_part(small), std::nullopt);
    EXPECT_EQ(reusable_part(junk), std::nullopt);
    EXPECT_EQ(reusable_part(parts_dir() / "missing.mp4"), std::nullopt);
}

TEST_F(PartsCache, PruneByAgeThenBySize) {
    fs::create_directories(parts_dir());
    const auto now = fs::file_time_type::clock::now();
    auto sparse = [&](const std::string& name, std::uint64_t bytes, std::chrono::hours age) {
        auto p = parts_dir() / name;
        std::ofstream(p).close();
        fs::resize_file(p, bytes);
        // The time is set last because creating and resizing the file would change it again.
        fs::last_write_time(p, now - age);
        return p;
    };
    auto old = sparse("clip_old.mp4", 100, std::chrono::hours(24 * 10));
    auto fresh = sparse("clip_fresh.mp4", 100, std::chrono::hours(1));
    // A folder inside the cache must survive pruning, which removes files only.
    fs::create_directories(parts_dir() / "folder");
    prune_parts_cache();
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_TRUE(fs::exists(parts_dir() / "folder"));

    // Nine GiB of recent parts, one hour apart: the oldest go until less than
    // 6,012,954,214 bytes remain.
    constexpr std::uint64_t kGiB = 1'073'741'824;
    std::vector<fs::path> big;
    // The first file is nine hours old and the last one hour, so the index runs from oldest to
    // newest.
    for (int i = 0; i < 9; ++i) big.push_back(sparse(fmt::format("clip_{}.mp4", i), kGiB, std::chrono::hours(9 - i)));
    prune_parts_cache();
    std::uint64_t total = 0;
    for (const auto& e : fs::directory_iterator(parts_dir()))
        if (e.is_regular_file()) total += e.file_size();
    EXPECT_LT(total, 6'012'954'214u);
    // Together the two bounds leave one outcome: six files of 1 GiB exceed the limit, five fit
    // under it, and four would fall below this lower bound. Pruning must stop as soon as the total
    // fits.
    EXPECT_GE(total, 6'012'954'214u - kGiB);
    EXPECT_FALSE(fs::exists(big[0]));
    EXPECT_TRUE(fs::exists(big[8]));
    EXPECT_TRUE(fs::exists(fresh));  // the newest file of all
}

TEST_F(PartsCache, DiskSpaceRefusal) {
    constexpr std::uint64_t kMiB = 1'048'576;
    auto free700 = [](const fs::path&) { return std::optional<std::uint64_t>(700 * kMiB); };
    // 700 MB would hold the 600 MB asked for, yet the check refuses, so it wants headroom on top
    // of the size. A request for 400 MB passes below.
    auto r = check_disk_space(output_dir(), 600 * kMiB, free700);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt::format(msg::kDiskFull, "700 MB", "600 MB"));
    EXPECT_TRUE(check_disk_space(output_dir(), 400 * kMiB, free700));
    // When the free space cannot be read, the export goes ahead, even for a request of 2^62 bytes.
    EXPECT_TRUE(check_disk_space(output_dir(), 1ull << 62, [](const fs::path&) { return std::nullopt; }));
    EXPECT_EQ(size_text(512 * 1024), "512 KB");
    EXPECT_EQ(size_text(1536 * kMiB), "1.5 GB");
}

TEST_F(PartsCache, PublishMovesOnlyCacheFiles) {
    fs::create_directories(parts_dir());
    const fs::path part = parts_dir() / "concat_x.mp4";
    std::ofstream(part) << "video";
    auto published = publish_output(part);
    ASSERT_TRUE(published) << published.error();
    const fs::path out(*published);
    EXPECT_EQ(out.parent_path(), output_dir());
    EXPECT_TRUE(video::testing::generated_name(out.filename().string(), "final_", 8, ".mp4")) << out;
    EXPECT_FALSE(fs::exists(part));
    EXPECT_EQ(vx::testing::read_file(out), "video");

    // A cache on another volume: the file is copied beside its final name and
    // renamed into place, and nothing hidden is left behind.
    const fs::path shm = fs::path("/dev/shm") / ("vx-parts-" + output_dir().parent_path().filename().string());
    if (fs::is_directory("/dev/shm")) {
        fs::create_directories(shm);
        // This removal works only on an empty folder; the first publish has already moved its part
        // out.
        fs::remove(parts_dir());
        // With the link in place the cache path resolves to another file system, where a plain
        // rename into the output folder cannot work.
        fs::create_directory_symlink(shm, parts_dir());
        std::ofstream(parts_dir() / "concat_y.mp4") << "other volume";
        auto copied = publish_output(parts_dir() / "concat_y.mp4");
        ASSERT_TRUE(copied) << copied.error();
        EXPECT_EQ(vx::testing::read_file(*copied), "other volume");
        for (const auto& e : fs::directory_iterator(output_dir()))
            EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
        fs::remove_all(shm);
    }

    const fs::path elsewhere = output_dir() / "final_render.mp4";
    std::ofstream(elsewhere) << "x";
    // A file that is not in the cache is returned under its own path and left where it is.
    EXPECT_EQ(publish_output(elsewhere), elsewhere.string());
    EXPECT_TRUE(fs::exists(elsewhere));
}

}  // namespace
}  // namespace vx::app::timeline
