// The read-only file mapping: content, an empty file, and what is refused
// before anything is mapped (folders, FIFOs, missing files).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "vx/mapped_file.h"
#include "vx/testing/test_home.h"

// Writes files into a test home, maps them and checks both outcomes of opening: a page-aligned
// mapping that holds the same bytes, or an error whose value is an errno code.
TEST(MappedFile, MapsRegularFilesAndRefusesTheRest) {
    vx::testing::TestHome home;
    const auto file = home.root() / "w.bin";
    // The explicit length 16 keeps the embedded null, where a plain C string would stop; 5000 more
    // bytes carry the content past one 4096-byte page.
    const std::string bytes = std::string("weights\0and more", 16) + std::string(5000, 'x');
    vx::testing::write_file(file, bytes);
    auto m = vx::MappedFile::open(file);
    ASSERT_TRUE(m) << m.error().message();
    ASSERT_EQ(m->size(), bytes.size());
    EXPECT_EQ(std::memcmp(m->data(), bytes.data(), bytes.size()), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(m->data()) % 4096, 0u);
    m->advise(vx::MappedFile::Advice::will_need);
    vx::MappedFile moved = std::move(*m);
    EXPECT_EQ(moved.size(), bytes.size());
    EXPECT_EQ(m->data(), nullptr);

    vx::testing::write_file(home.root() / "empty", "");
    auto empty = vx::MappedFile::open(home.root() / "empty");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 0u);

    // Nothing holds the FIFO open for writing, so a plain blocking open for reading would hang
    // here instead of failing.
    ASSERT_EQ(::mkfifo((home.root() / "fifo").c_str(), 0600), 0);
    const std::pair<std::filesystem::path, int> refused[] = {
        {home.root(), EISDIR}, {home.root() / "fifo", EINVAL}, {home.root() / "missing", ENOENT}};
    for (const auto& [path, err] : refused) {
        auto r = vx::MappedFile::open(path);
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().value(), err) << path;
    }
}
