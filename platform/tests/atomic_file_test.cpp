// Whole-file writes: replaced content, and failures that leave the target and
// the folder exactly as they were.
#include "vx/atomic_file.h"
#include "vx/testing/test_home.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

size_t entries(const fs::path& dir) {
    size_t n = 0;
    for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it) ++n;
    return n;
}

TEST(AtomicFile, ReplacesContentAndLeavesNoTempFile) {
    vx::testing::TestHome home;
    fs::path file = home.root() / "doc.json";
    ASSERT_TRUE(vx::write_file_atomic(file, "old content that is longer"));
    ASSERT_TRUE(vx::write_file_atomic(file, "new"));
    EXPECT_EQ(vx::testing::read_file(file), "new");
    for (const auto& e : fs::directory_iterator(home.root()))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

TEST(AtomicFile, FailuresKeepTheTargetAndCleanUp) {
    vx::testing::TestHome home;
    // The folder does not exist.
    auto missing = vx::write_file_atomic(home.root() / "nope" / "x.json", "x");
    ASSERT_FALSE(missing);
    EXPECT_FALSE(missing.error().empty());
    // The target is a folder: rename fails, the folder and its content stay.
    fs::path dir = home.root() / "taken";
    fs::create_directories(dir / "inner");
    size_t before = entries(home.root());
    ASSERT_FALSE(vx::write_file_atomic(dir, "x"));
    EXPECT_TRUE(fs::is_directory(dir / "inner"));
    EXPECT_EQ(entries(home.root()), before);
}

}  // namespace
