// The text-file commands on real files: bytes kept exactly, the system's
// error texts, the UTF-8 check, and writes that replace the file whole.
#include "vx/text_file/text_file.h"
#include "vx/shell/shell_messages.h"
#include "vx/testing/test_home.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace fs = std::filesystem;
using vx::app::text_file::read_text_file;
using vx::app::text_file::write_text_file;
using vx::testing::TestHome;

TEST(TextFile, ReadKeepsBytesAndReportsSystemErrors) {
    TestHome home;
    const fs::path d = home.root();
    const struct {
        const char* name;
        std::string bytes;
    } ok[] = {
        {"empty.srt", ""},
        {"crlf.srt", "1\r\n00:00:01,000 --> 00:00:02,000\r\n你好\r\n"},
        {"bom.srt", "\xEF\xBB\xBFtext"},
    };
    for (const auto& c : ok) {
        // Each sample goes to disk and back and is compared byte for byte, so a dropped BOM or a
        // changed line end would fail.
        vx::testing::write_file(d / c.name, c.bytes);
        auto r = read_text_file((d / c.name).string());
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        EXPECT_EQ(*r, c.bytes) << c.name;
    }

    vx::testing::write_file(d / "gbk.srt", "\xC4\xE3\xBA\xC3");  // "你好" in a legacy code page
    EXPECT_EQ(read_text_file((d / "gbk.srt").string()).error(), vx::app::msg::kNotUtf8);
    EXPECT_EQ(read_text_file((d / "missing.srt").string()).error(), "No such file or directory (os error 2)");
    // The number is part of the text, so these expectations hold for Linux error numbers and
    // wording.
    EXPECT_EQ(read_text_file(d.string()).error(), "Is a directory (os error 21)");
}

TEST(TextFile, ReadRefusesWhatIsNotARegularFileOrTooLarge) {
    TestHome home;
    const fs::path d = home.root();
    // A FIFO with no writer would block an ordinary open; /dev/zero never ends.
    ASSERT_EQ(::mkfifo((d / "pipe.srt").c_str(), 0600), 0);
    // Both calls have to return at all, and the message must carry the path that was asked for.
    for (std::string p : {(d / "pipe.srt").string(), std::string("/dev/zero")})
        EXPECT_EQ(read_text_file(p).error(), fmt::format(vx::app::msg::kNotPlainFile, p));

    // Sparse files: the cap is checked before anything is read.
    const fs::path at_cap = d / "at_cap.srt", past_cap = d / "past_cap.srt";
    vx::testing::write_file(at_cap, "");
    vx::testing::write_file(past_cap, "");
    // 64 << 20 is 67108864 bytes, exactly the cap. The grown part reads as zero bytes, which are
    // valid UTF-8, so this file also passes the encoding check.
    fs::resize_file(at_cap, std::uintmax_t{64} << 20);
    // One byte more, 67108865, is the smallest size refused.
    fs::resize_file(past_cap, (std::uintmax_t{64} << 20) + 1);
    EXPECT_EQ(read_text_file(at_cap.string()).value().size(), std::size_t{64} << 20);
    EXPECT_EQ(read_text_file(past_cap.string()).error(),
              fmt::format(vx::app::msg::kTextFileTooLarge, 64, past_cap.string()));
}

TEST(TextFile, WriteReplacesWholeFileThroughATempName) {
    TestHome home;
    const fs::path d = home.root();
    const fs::path f = d / "out.txt";

    ASSERT_TRUE(write_text_file(f.string(), "a\r\nb"));
    EXPECT_EQ(vx::testing::read_file(f), "a\r\nb");
    ::chmod(f.c_str(), 0640);
    // Empty content is a valid write that leaves an empty file, not an error.
    auto r = write_text_file(f.string(), "");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(fs::file_size(f), 0u);
    struct stat st {};
    ::stat(f.c_str(), &st);
    // A new file is made with 0666 less the umask, which cannot give 0640 under the common umask
    // 022; finding 0640 shows that the old permissions were carried over.
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // A link is written through; the link stays a link.
    const fs::path link = d / "link.txt";
    fs::create_symlink(f, link);
    ASSERT_TRUE(write_text_file(link.string(), "through"));
    // A rename over link.txt itself would have turned it into a regular file, so this shows that
    // the replacement took place at f.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(vx::testing::read_file(f), "through");

    // No temporary file is left behind.
    int entries = 0;
    // The temporary sibling has a hidden name, so each name that starts with a dot adds 1.
    for (const auto& e : fs::directory_iterator(d)) entries += e.path().filename().string().starts_with(".");
    EXPECT_EQ(entries, 0);
}

TEST(TextFile, WriteIntoAMissingFolderFailsAndCreatesNothing) {
    TestHome home;
    const fs::path f = home.root() / "nope" / "out.txt";
    // When the folder is missing, the error names the folder and not out.txt, since the folder is
    // what the user has to put right.
    EXPECT_EQ(write_text_file(f.string(), "x").error(),
              "No such file or directory (os error 2): " + f.parent_path().string());
    EXPECT_FALSE(fs::exists(f.parent_path()));
    // A folder as target is caught by the stat before any write begins, and its path follows the
    // system's text.
    EXPECT_EQ(write_text_file(home.root().string(), "x").error(), "Is a directory (os error 21): " + home.root().string());
}
