// The checked extraction: the entry-name rules, every compression method a
// package may use, links and modes, encrypted entries, a NUL in a zip name,
// a link already in the destination that must not be followed, and the
// bounds against bombs (the free space on a small file system of its own).
#include "vx/archive/extract.h"

#include "vx/archive/testing/zip_fixture.h"
#include "vx/file.h"
#include "vx/testing/mounts.h"
#include "vx/testing/test_home.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>
#include <sys/statvfs.h>

namespace vx::archive {
namespace {

namespace fs = std::filesystem;
using testing::Entry;
using Kind = ExtractFailure::Kind;

// Only the name rules run here, with no file touched: a name maps to its path components, or to
// nullopt when it must be refused.
TEST(EntryComponents, SplitsAndRefusesNamesThatLeaveTheRoot) {
    using V = std::vector<std::string>;
    // Both slashes separate. A ".." takes back the component before it, so "a/../b.txt" leaves
    // {"b.txt"}, while "a/../../x" takes back "a" and then has nothing left to give up, so it is
    // refused. Dots inside a longer component, as in "..a", are ordinary characters. "c:x.txt" is
    // refused although no slash follows the colon. The NUL case passes its length, 3, because a
    // plain literal would end at the NUL.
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

// Archives go into the home's root and are unpacked into "out" below it, so an entry that climbs
// one level would land beside the archives, where a test can look for it.
class Extract : public ::testing::Test {
protected:
    // A second put of the same name replaces the first file. The check is an EXPECT because an
    // ASSERT cannot be used in a function that returns a value.
    fs::path put(const std::string& name, const std::string& bytes) {
        const fs::path p = home_.root() / name;
        EXPECT_TRUE(write_file(p, bytes));
        return p;
    }
    // The fixture does not create this folder, so a test can also check whether an extraction made
    // it or left it behind.
    fs::path dest() const { return home_.root() / "out"; }
    std::string read(const fs::path& rel) const { return read_file(dest() / rel).value_or("<none>"); }
    vx::testing::TestHome home_;
};

TEST_F(Extract, EveryMethodAndFormatUnpacks) {
    const std::string big(300000, 'q');
    for (auto method : {testing::Method::stored, testing::Method::deflate, testing::Method::bzip2,
                        testing::Method::zstd}) {
        // Without this, files from the method before could satisfy the reads below.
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
    // The same file is tried with the default parameters first: they do not take a tar.gz, and the
    // failure is the one for something that is no archive.
    auto refused = extract_archive_file(tgz, dest());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::not_archive);
    ASSERT_TRUE(extract_archive_file(tgz, dest(), {.format = Format::zip_or_tar, .keep_exec_bits = true}));
    EXPECT_EQ(fs::status(dest() / "bin/run").permissions() & fs::perms::all, fs::perms(0755));
    // The archive says 0600 but 0644 is expected: keep_exec_bits carries over the execute bits,
    // not the whole mode.
    EXPECT_EQ(fs::status(dest() / "doc.txt").permissions() & fs::perms::all, fs::perms(0644));
}

TEST_F(Extract, LinksBecomePlainFilesAndOldLinksAreNotFollowed) {
    const fs::path outside = home_.root() / "outside";
    fs::create_directories(outside);
    fs::create_directories(dest());
    fs::create_symlink(outside, dest() / "planted");
    // This link dangles, since outside/f.txt does not exist. Creating a file through it would put
    // one into the outside folder, which the is_empty checks would notice.
    fs::create_symlink(outside / "f.txt", dest() / "f.txt");
    auto zip = put("l.zip", testing::make_zip({{"link", "/etc/passwd", Entry::Type::symlink}}));
    ASSERT_TRUE(extract_archive_file(zip, dest()));
    // symlink_status looks at the entry itself. A check that follows links would also pass for a
    // real link to /etc/passwd, as that is a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest() / "link")));
    EXPECT_EQ(read("link"), "/etc/passwd");
    // g.txt stands before f.txt so that the extraction has already made something when it fails,
    // which gives the cleanup something to remove.
    zip = put("l.zip", testing::make_zip({{"g.txt", "g"}, {"f.txt", "mine"}}));
    auto r = extract_archive_file(zip, dest());
    ASSERT_FALSE(r);  // f.txt is a link already: not opened through it
    EXPECT_EQ(r.error().kind, Kind::create_file);
    EXPECT_FALSE(fs::exists(dest() / "g.txt"));  // made by the failed extraction: gone
    EXPECT_EQ(read("link"), "/etc/passwd");      // there before it: kept
    EXPECT_TRUE(fs::is_symlink(dest() / "f.txt"));
    EXPECT_TRUE(fs::is_empty(outside));

    // Here the link stands in for a folder on the way to the entry, not for the entry's own name.
    auto into = put("p.zip", testing::make_zip({{"planted/x.txt", "x"}}));
    r = extract_archive_file(into, dest());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::create_dir);
    // The subject is the component that could not be made a folder, not the whole entry name
    // "planted/x.txt".
    EXPECT_EQ(r.error().subject, "planted");
    EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(Extract, RefusalsNameTheirEntry) {
    struct Case {
        std::string fixture;
        Kind kind;
        std::string subject;
    };
    // Each row holds the archive's bytes, the expected kind and the expected subject. The name
    // with a NUL is 7 bytes long and must come back whole, not cut to "a". In the "a" and "a/b"
    // row the first entry is a file where the second needs a folder, so the subject is "a". The
    // checksum and size damage is tried on stored and deflated data alike.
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
        // Almost 4 GiB declared for 10 bytes: a bomb by its directory.
        {testing::damage_first_entry(testing::make_raw_zip({{"size.txt", "0123456789"}}), testing::Damage::size),
         Kind::limit, "size.txt"},
        {testing::damage_first_entry(testing::make_raw_zip({{"size.txt", "0123456789"}}, testing::Method::deflate),
                                     testing::Damage::size),
         Kind::limit, "size.txt"},
        {"not a zip at all", Kind::not_archive, ""},
    };
    for (const auto& c : cases) {
        // Some rows hold a good entry before the bad one, so each case starts without a
        // destination.
        fs::remove_all(dest());
        auto r = extract_archive_file(put("r.zip", c.fixture), dest());
        ASSERT_FALSE(r) << c.subject;
        EXPECT_EQ(r.error().kind, c.kind) << c.subject;
        // Both sides are std::string, so the bytes after a NUL are compared too.
        EXPECT_EQ(r.error().subject, c.subject);
    }
    // "../evil.txt" seen from "out" would be this path.
    EXPECT_FALSE(fs::exists(home_.root() / "evil.txt"));
    // No test file of this name is ever put, so the failure must be about opening, not about the
    // content.
    auto missing = extract_archive_file(home_.root() / "none.zip", dest());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, Kind::open);
}

// Archive bombs: each bound stops the unpacking, a zip's on what its central
// directory declares (before the first entry's data, which is damaged in one
// case so that reading it would fail otherwise), a tar's at the entry that
// passes it; either way nothing is left, and what was there stays.
TEST_F(Extract, BombsAreRefusedByTheirBounds) {
    ExtractParams few;
    few.max_entries = 10;
    ExtractParams small;
    small.max_total_bytes = 100000;
    // Eleven entries are one more than the ten that `few` allows.
    std::vector<testing::RawEntry> eleven, many;
    std::vector<Entry> eleven_in_tar;
    for (int i = 0; i < 11; ++i) {
        eleven.push_back({fmt::format("d/f{}.txt", i), "x"});
        eleven_in_tar.push_back({fmt::format("d/f{}.txt", i), "x"});
    }
    // One entry past the default limit of 50,000, all of them empty, so that the count alone is
    // what refuses the archive.
    for (int i = 0; i < 50'001; ++i) many.push_back({fmt::format("f{}", i), ""});
    // Too many entries is a fault of the whole archive, so the subject is empty; a ratio or a
    // total names the entry that passes the bound. In the total rows a.bin brings 60,000 bytes,
    // within 100,000, and b.bin makes it 120,000, so b.bin is named.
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
        {"entries, the first one damaged", testing::damage_first_entry(testing::make_raw_zip(eleven), testing::Damage::crc),
         few, "", "条目超过 10 个"},
        {"the program's entry limit", testing::make_raw_zip(many), {}, "", "条目超过 50000 个"},
        {"entries in a tar.gz", testing::make_tar_gz(eleven_in_tar), {.format = Format::zip_or_tar, .max_entries = 10},
         "", "条目超过 10 个"},
        {"total", testing::make_raw_zip({{"a.bin", std::string(60000, 'a')}, {"b.bin", std::string(60000, 'b')}}),
         small, "b.bin", "解出的内容超过 100000 字节的上限"},
        {"total, the first one damaged",
         testing::damage_first_entry(
             testing::make_raw_zip({{"a.bin", std::string(60000, 'a')}, {"b.bin", std::string(60000, 'b')}}),
             testing::Damage::crc),
         small, "b.bin", "解出的内容超过 100000 字节的上限"},
        {"total in a tar.gz", testing::make_tar_gz({{"a.bin", std::string(60000, 'a')}, {"b.bin", std::string(60000, 'b')}}),
         {.format = Format::zip_or_tar, .max_total_bytes = 100000}, "b.bin", "解出的内容超过 100000 字节的上限"},
    };
    for (const auto& c : cases) {
        fs::remove_all(dest());
        auto r = extract_archive_file(put("bomb", c.fixture), dest(), c.params);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, Kind::limit) << c.name;
        EXPECT_EQ(r.error().subject, c.subject) << c.name;
        EXPECT_EQ(r.error().detail, c.detail) << c.name;
        // The destination did not exist before, so a refusal has to take away the folder itself
        // and not only its files.
        EXPECT_FALSE(fs::exists(dest())) << c.name;
        // Into a folder that holds something: only what the archive made goes.
        ASSERT_TRUE(fs::create_directories(dest() / "d"));
        // "d" is also the folder that the entry-count archives unpack into, so the cleanup must
        // tell a folder it found from one it made.
        ASSERT_TRUE(write_file(dest() / "d" / "keep.txt", "mine"));
        ASSERT_FALSE(extract_archive_file(home_.root() / "bomb", dest(), c.params)) << c.name;
        std::vector<std::string> left;
        for (const auto& f : fs::recursive_directory_iterator(dest()))
            left.push_back(fs::relative(f.path(), dest()).string());
        // The two are "d" and "d/keep.txt", as the iterator lists folders too.
        EXPECT_EQ(left.size(), 2u) << c.name;
        EXPECT_EQ(read("d/keep.txt"), "mine") << c.name;
    }
    // Within the bounds the same shapes unpack.
    fs::remove_all(dest());
    // Ten entries are left, exactly the maximum, which shows that the bound itself is still
    // allowed. The folder "d", implied by the names, does not count as an entry.
    eleven.pop_back();
    ASSERT_TRUE(extract_archive_file(put("ok.zip", testing::make_raw_zip(eleven)), dest(), few));
    EXPECT_TRUE(extract_archive_file(put("ok.zip", testing::make_raw_zip({{"a.bin", std::string(60000, 'a')}})), dest(),
                                     small));
    // At the rate of the 64 MiB case this is about 1 KB for 1 MiB, far past 200:1, and yet it must
    // unpack: the ratio alone does not condemn a small output.
    EXPECT_TRUE(extract_archive_file(
        put("ok.zip", testing::make_raw_zip({{"zeros.bin", std::string(1 << 20, '\0')}}, testing::Method::deflate)),
        dest()));
}

// The free space of the destination's file system bounds the total: a tmpfs
// of 1 MiB of the test's own takes two entries of 400,000 bytes but not
// three, declared up front (zip) or met while streaming (tar.gz), and a
// refusal gives the space back.
TEST_F(Extract, AnArchivePastTheFreeSpaceIsRefused) {
    std::string chunk(400000, '\0');
    // Varied bytes instead of zeros, so that a block left unwritten shows in the comparison at the
    // end. Index 1, for example, gives 7919 >> 3 = 989, whose low byte is 221.
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = char((i * 7919) >> 3);
    const std::vector<testing::RawEntry> three = {{"a.bin", chunk}, {"b.bin", chunk}, {"c.bin", chunk}};
    const std::vector<Entry> three_in_tar = {{"a.bin", chunk}, {"b.bin", chunk}, {"c.bin", chunk}};
    // The archives lie in the home, outside the small file system, so they take none of its space.
    const fs::path zip = put("three.zip", testing::make_raw_zip(three));
    const fs::path tgz = put("three.tgz", testing::make_tar_gz(three_in_tar));
    const fs::path two = put("two.zip", testing::make_raw_zip({three[0], three[1]}));
    const fs::path small = home_.root() / "small";
    ASSERT_TRUE(fs::create_directories(small));
    // An ASSERT that fails in here leaves only this lambda, not the whole test.
    auto mounted = vx::testing::with_small_filesystem(small, 1 << 20, [&] {
        auto free_bytes = [&] {
            struct statvfs v {};
            EXPECT_EQ(::statvfs(small.c_str(), &v), 0);
            // f_bavail counts the blocks an unprivileged process may use, in units of f_frsize.
            return uint64_t(v.f_bavail) * v.f_frsize;
        };
        const uint64_t free = free_bytes();
        // The test means something only in this window: two chunks need 800,000 bytes and three
        // need 1,200,000.
        ASSERT_GE(free, 800000u);
        ASSERT_LT(free, 1200000u);
        for (const auto& archive : {zip, tgz}) {
            auto r = extract_archive_file(archive, small / "out", {.format = Format::zip_or_tar});
            ASSERT_FALSE(r) << archive;
            EXPECT_EQ(r.error().kind, Kind::limit) << archive;
            EXPECT_EQ(r.error().subject, "c.bin") << archive;
            // The figure is the free space from before the extraction, for the tar.gz too,
            // although its first two files are already written when c.bin passes the bound.
            EXPECT_EQ(r.error().detail, fmt::format("解出的内容超过目标磁盘的可用空间（{} 字节）", free)) << archive;
            EXPECT_FALSE(fs::exists(small / "out")) << archive;
            EXPECT_EQ(free_bytes(), free) << archive;
        }
        ASSERT_TRUE(extract_archive_file(two, small / "out"));
        EXPECT_EQ(read_file(small / "out" / "b.bin").value_or(""), chunk);
    });
    // Where the file system cannot be mounted the body proves nothing, so the test is skipped, not
    // failed.
    if (!mounted) GTEST_SKIP() << "no file system of the test's own: " << mounted.error();
}

TEST_F(Extract, WhereOnlyPlainFilesMayComeAFifoIsRefused) {
    const ExtractParams plain{.format = Format::zip_or_tar, .plain_files_only = true};
    // The octal 010644 is a FIFO's type bits, 010000, with the permissions 0644: the zip's
    // counterpart of the tar's fifo entry.
    for (const auto& fixture : {testing::make_tar_gz({{"ok.txt", "1"}, {"pipe", "", Entry::Type::fifo}}),
                                testing::make_raw_zip({{"ok.txt", "1"}, {"pipe", "", 010644}})}) {
        fs::remove_all(dest());
        // Both archives get the same name without an ending and the same parameters, so the format
        // has to be told from the bytes.
        auto r = extract_archive_file(put("p", fixture), dest(), plain);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, Kind::not_plain);
        EXPECT_EQ(r.error().subject, "pipe");
    }
}

}  // namespace
}  // namespace vx::archive
