// The checked extraction: the entry-name rules, every compression method a
// package may use, links and modes, encrypted entries, a NUL in a zip name,
// and a link already in the destination that must not be followed.
#include "vx/archive/extract.h"

#include "vx/archive/testing/zip_fixture.h"
#include "vx/file.h"
#include "vx/testing/test_home.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>

namespace vx::archive {
namespace {

namespace fs = std::filesystem;
using testing::Entry;
using Kind = ExtractFailure::Kind;

TEST(EntryComponents, SplitsAndRefusesNamesThatLeaveTheRoot) {
    using V = std::vector<std::string>;
    const std::vector<std::pair<std::string, std::optional<V>>> cases = {
        {"a/b.txt", V{"a", "b.txt"}},
        {"a\\b.txt", V{"a", "b.txt"}},
        {"./b.txt", V{"b.txt"}},
        {"a/../b.txt", V{"b.txt"}},
        {"a//b/", V{"a", "b"}},
        {"..a/b..", V{"..a", "b.."}},
        {"../evil.txt", std::nullopt},
        {"a/../../x", std::nullopt},
        {"/abs.txt", std::nullopt},
        {"\\abs.txt", std::nullopt},
        {"C:/x.txt", std::nullopt},
        {"c:x.txt", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
    };
    for (const auto& [raw, want] : cases) EXPECT_EQ(entry_components(raw), want) << raw;
}

class Extract : public ::testing::Test {
protected:
    fs::path put(const std::string& name, const std::string& bytes) {
        const fs::path p = home_.root() / name;
        EXPECT_TRUE(write_file(p, bytes));
        return p;
    }
    fs::path dest() const { return home_.root() / "out"; }
    std::string read(const fs::path& rel) const { return read_file(dest() / rel).value_or("<none>"); }
    vx::testing::TestHome home_;
};

TEST_F(Extract, EveryMethodAndFormatUnpacks) {
    const std::string big(300000, 'q');
    for (auto method : {testing::Method::stored, testing::Method::deflate, testing::Method::bzip2,
                        testing::Method::zstd}) {
        fs::remove_all(dest());
        auto zip = put("m.zip", testing::make_raw_zip({{"d/", ""}, {"d/big.txt", big}, {"e/f.txt", "f"}}, method));
        ASSERT_TRUE(extract_archive_file(zip, dest())) << int(method);
        EXPECT_EQ(read("d/big.txt"), big);
        EXPECT_EQ(read("e/f.txt"), "f");
    }
    // tar.gz only where asked for; its execute bits kept only when asked.
    auto tgz = put("a.tar.gz", testing::make_tar_gz({{"bin/", "", Entry::Type::folder, 0755},
                                                     {"bin/run", "#!/bin/sh\n", Entry::Type::file, 0755},
                                                     {"doc.txt", "d", Entry::Type::file, 0600}}));
    auto refused = extract_archive_file(tgz, dest());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::not_archive);
    ASSERT_TRUE(extract_archive_file(tgz, dest(), {.format = Format::zip_or_tar, .keep_exec_bits = true}));
    EXPECT_EQ(fs::status(dest() / "bin/run").permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(fs::status(dest() / "doc.txt").permissions() & fs::perms::all, fs::perms(0644));
}

TEST_F(Extract, LinksBecomePlainFilesAndOldLinksAreNotFollowed) {
    const fs::path outside = home_.root() / "outside";
    fs::create_directories(outside);
    fs::create_directories(dest());
    fs::create_symlink(outside, dest() / "planted");
    fs::create_symlink(outside / "f.txt", dest() / "f.txt");
    auto zip = put("l.zip", testing::make_zip({{"link", "/etc/passwd", Entry::Type::symlink},
                                               {"f.txt", "mine"}}));
    auto r = extract_archive_file(zip, dest());
    ASSERT_FALSE(r);  // f.txt is a link already: not opened through it
    EXPECT_EQ(r.error().kind, Kind::create_file);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest() / "link")));
    EXPECT_EQ(read("link"), "/etc/passwd");

    auto into = put("p.zip", testing::make_zip({{"planted/x.txt", "x"}}));
    r = extract_archive_file(into, dest());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::create_dir);
    EXPECT_EQ(r.error().subject, "planted");
    EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(Extract, RefusalsNameTheirEntry) {
    struct Case {
        std::string fixture;
        Kind kind;
        std::string subject;
    };
    const std::vector<Case> cases = {
        {testing::make_raw_zip({{"ok.txt", "1"}, {"../evil.txt", "x"}}), Kind::bad_path, "../evil.txt"},
        {testing::make_raw_zip({{std::string("a\0b.txt", 7), "x"}}), Kind::bad_path, std::string("a\0b.txt", 7)},
        {testing::make_zip({{"s.txt", "secret"}}, "deflate", "pw"), Kind::entry, ""},
        {testing::make_raw_zip({{"a", "file"}, {"a/b", "x"}}), Kind::create_dir, "a"},
        // Data that fails a check: never written as if whole.
        {testing::damage_first_entry(testing::make_raw_zip({{"crc.txt", "0123456789"}}), testing::Damage::crc),
         Kind::entry, "crc.txt"},
        {testing::damage_first_entry(testing::make_raw_zip({{"crc.txt", std::string(5000, 'c')}}, testing::Method::deflate),
                                     testing::Damage::crc),
         Kind::entry, "crc.txt"},
        {testing::damage_first_entry(testing::make_raw_zip({{"size.txt", "0123456789"}}), testing::Damage::size),
         Kind::entry, "size.txt"},
        {testing::damage_first_entry(testing::make_raw_zip({{"size.txt", "0123456789"}}, testing::Method::deflate),
                                     testing::Damage::size),
         Kind::entry, "size.txt"},
        {"not a zip at all", Kind::not_archive, ""},
    };
    for (const auto& c : cases) {
        fs::remove_all(dest());
        auto r = extract_archive_file(put("r.zip", c.fixture), dest());
        ASSERT_FALSE(r) << c.subject;
        EXPECT_EQ(r.error().kind, c.kind) << c.subject;
        EXPECT_EQ(r.error().subject, c.subject);
    }
    EXPECT_FALSE(fs::exists(home_.root() / "evil.txt"));
    auto missing = extract_archive_file(home_.root() / "none.zip", dest());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, Kind::open);
}

// Archive bombs: each bound stops the unpacking at the entry that passes it.
TEST_F(Extract, BombsAreRefusedByTheirBounds) {
    ExtractParams few;
    few.max_entries = 10;
    ExtractParams small;
    small.max_total_bytes = 100000;
    std::vector<testing::RawEntry> eleven;
    for (int i = 0; i < 11; ++i) eleven.push_back({fmt::format("f{}.txt", i), "x"});
    struct Case {
        const char* name;
        std::string fixture;
        ExtractParams params;
        std::string subject, detail;
    } cases[] = {
        // 64 MiB of zeros in about 64 KB: stopped long before its end.
        {"ratio", testing::make_raw_zip({{"zeros.bin", std::string(64 << 20, '\0')}}, testing::Method::deflate), {},
         "zeros.bin", "解压比超过 200:1（疑似压缩炸弹）"},
        {"ratio in a tar.gz", testing::make_tar_gz({{"zeros.bin", std::string(64 << 20, '\0')}}),
         {.format = Format::zip_or_tar}, "zeros.bin", "解压比超过 200:1（疑似压缩炸弹）"},
        {"entries", testing::make_raw_zip(eleven), few, "", "条目超过 10 个"},
        {"total", testing::make_raw_zip({{"a.bin", std::string(60000, 'a')}, {"b.bin", std::string(60000, 'b')}}),
         small, "b.bin", "解出的内容超过 100000 字节的上限"},
    };
    for (const auto& c : cases) {
        fs::remove_all(dest());
        auto r = extract_archive_file(put("bomb", c.fixture), dest(), c.params);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, Kind::limit) << c.name;
        EXPECT_EQ(r.error().subject, c.subject) << c.name;
        EXPECT_EQ(r.error().detail, c.detail) << c.name;
        if (fs::exists(dest() / "zeros.bin")) {
            EXPECT_LT(fs::file_size(dest() / "zeros.bin"), 32u << 20) << c.name;
        }
    }
    // Within the bounds the same shapes unpack.
    fs::remove_all(dest());
    eleven.pop_back();
    ASSERT_TRUE(extract_archive_file(put("ok.zip", testing::make_raw_zip(eleven)), dest(), few));
    EXPECT_TRUE(extract_archive_file(put("ok.zip", testing::make_raw_zip({{"a.bin", std::string(60000, 'a')}})), dest(),
                                     small));
    EXPECT_TRUE(extract_archive_file(
        put("ok.zip", testing::make_raw_zip({{"zeros.bin", std::string(1 << 20, '\0')}}, testing::Method::deflate)),
        dest()));
}

TEST_F(Extract, WhereOnlyPlainFilesMayComeAFifoIsRefused) {
    const ExtractParams plain{.format = Format::zip_or_tar, .plain_files_only = true};
    for (const auto& fixture : {testing::make_tar_gz({{"ok.txt", "1"}, {"pipe", "", Entry::Type::fifo}}),
                                testing::make_raw_zip({{"ok.txt", "1"}, {"pipe", "", 010644}})}) {
        fs::remove_all(dest());
        auto r = extract_archive_file(put("p", fixture), dest(), plain);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, Kind::not_plain);
        EXPECT_EQ(r.error().subject, "pipe");
    }
}

}  // namespace
}  // namespace vx::archive
