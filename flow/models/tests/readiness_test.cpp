// Readiness and the model files fingerprint on real files under the models
// root of a temporary data home.
#include "models_test_util.h"
#include "vx/models/readiness.h"
#include "vx/testing/planted.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace vx::models {
namespace {

namespace fs = std::filesystem;
using records::ModelReadiness;

ModelEntry entry_of(std::vector<ModelFile> files) {
    ModelEntry e;
    e.id = "m";
    e.title = "t";
    e.files = std::move(files);
    return e;
}

// Seconds count from the Unix epoch. The file clock's own epoch depends on the library, hence the
// conversion through from_sys. The file must already exist, since this overload of last_write_time
// throws on failure.
void set_mtime(const fs::path& p, long seconds) {
    using namespace std::chrono;
    fs::last_write_time(p, file_clock::from_sys(sys_seconds(std::chrono::seconds(seconds))));
}

TEST(ModelReadiness, ModelsRootIsUnderTheDataHome) {
    test::Home home;
    EXPECT_EQ(models_dir(), home.data_home() / "models");
}

TEST(ModelReadiness, MissingPartialAndComplete) {
    test::Home home;
    // The number is the expected size in bytes and 0 sets none, so a.bin passes at 3 bytes while
    // b.bin has to hold exactly 5.
    const ModelEntry e = entry_of({{"pack/a.bin", 0, std::nullopt},
                                   {"pack/sub/b.bin", 5, std::nullopt},
                                   {"pack/c.bin", 0, std::string(" \t")}});
    const auto root = home.models();
    EXPECT_EQ(model_entry_readiness(root, e), ModelReadiness::missing);

    home.put("pack/a.bin", 3);
    home.put("pack/sub/b.bin", 4);  // one byte short
    home.put("pack/c.bin", 1);      // a blank sha256 is none
    EXPECT_EQ(model_entry_readiness(root, e), ModelReadiness::partial);
    auto missing = missing_model_files(root, e.files);
    ASSERT_EQ(missing.size(), 1u);
    // The result points into e.files instead of holding copies, so the entry has to outlive it.
    EXPECT_EQ(missing[0], &e.files[1]);
    // Flags follow the order of e.files, so index 1 is the short b.bin.
    EXPECT_EQ(model_files_presence(root, e), (std::vector<bool>{true, false, true}));

    home.put("pack/sub/b.bin", 5);
    // The same root and entry give a new answer after a write, so readiness follows the disk and
    // not an earlier result.
    EXPECT_EQ(model_entry_readiness(root, e), ModelReadiness::ready);
    home.put("pack/sub/b.bin", 6);  // longer is not the file either
    EXPECT_EQ(model_entry_readiness(root, e), ModelReadiness::partial);
}

TEST(ModelReadiness, WhatCountsAsPresent) {
    test::Home home;
    const auto root = home.models();
    fs::create_directories(root / "dir.bin");
    home.put("real.bin", 10);
    fs::create_symlink(root / "real.bin", root / "link.bin");
    fs::create_symlink(root / "gone.bin", root / "dangling.bin");
    // A file beside the models root that a target could reach by "..".
    vx::testing::write_file(home.data_home() / "outside.bin", "x");
    struct Case {
        ModelFile file;
        bool present;
    };
    // A link is judged by its target: link.bin matches at 10 bytes, while dangling.bin leads
    // nowhere. The last two rows name a file that does exist, so they must fail on the form of the
    // target. Joining an absolute path to the root with "/" would yield that absolute path and
    // find the file.
    const Case cases[] = {
        {{"real.bin", 0, std::nullopt}, true},
        {{"real.bin", 10, std::nullopt}, true},
        {{"real.bin", 9, std::nullopt}, false},
        {{"dir.bin", 0, std::nullopt}, false},
        {{"link.bin", 10, std::nullopt}, true},
        {{"dangling.bin", 0, std::nullopt}, false},
        {{"nothing.bin", 0, std::nullopt}, false},
        {{"../outside.bin", 0, std::nullopt}, false},
        {{(home.data_home() / "outside.bin").string(), 0, std::nullopt}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(model_file_present(root, c.file), c.present) << c.file.target;
    // With no files listed, nothing can be missing.
    EXPECT_EQ(model_entry_readiness(root, entry_of({})), ModelReadiness::ready);
}

// A file with a digest is in place while the record beside it vouches for
// the digest at the file's current size and time; the contents are never read.
TEST(ModelReadiness, AFileWithADigestIsPresentWhileItsRecordVouchesForIt) {
    test::Home home;
    const auto root = home.models();
    // The digest is made up and does not match the four 'x' bytes on disk, so hashing the file
    // would fail the "recorded" row.
    const std::string digest(64, 'a');
    const ModelFile file{"d/w.bin", 4, digest};
    const fs::path path = root / "d" / "w.bin";
    const fs::path record = verification_record_path(path);
    EXPECT_EQ(record, root / "d" / "w.bin.verified");
    home.put("d/w.bin", 4);
    // The rows share one file and one record and run in order, each starting from what the
    // previous one left. "recorded over the folder", for example, needs the folder made just
    // before it.
    struct Case {
        const char* name;
        std::function<void()> change;
        // These are not opposites: a file of the wrong size is neither present nor unverified.
        bool present, unverified;
    } cases[] = {
        {"no record", [] {}, false, true},
        {"recorded", [&] { ASSERT_TRUE(record_verified_file(path, digest)); }, true, false},
        {"recorded in capitals", [&] { ASSERT_TRUE(record_verified_file(path, std::string(64, 'A'))); }, true, false},
        {"another digest", [&] { ASSERT_TRUE(record_verified_file(path, std::string(64, 'b'))); }, false, true},
        {"touched since", [&] {
             // The record must come first, so that it holds the older time. Recording after the
             // change would make it vouch for the file again.
             ASSERT_TRUE(record_verified_file(path, digest));
             set_mtime(path, 900);
         }, false, true},
        {"record damaged", [&] { vx::testing::write_file(record, "{\"sha256\":"); }, false, true},
        {"record a folder", [&] {
             fs::remove(record);
             fs::create_directory(record);
         }, false, true},
        // A record that is no regular file is set aside and written anew.
        {"recorded over the folder", [&] { ASSERT_TRUE(record_verified_file(path, digest)); }, true, false},
        {"recorded over a FIFO", [&] {
             // The previous row left a regular file under this name, which has to go before the
             // FIFO can take it. The closing check uses symlink_status, so it judges the entry
             // itself and not the target of a link.
             fs::remove(record);
             ASSERT_EQ(vx::testing::plant(vx::testing::Node::fifo, record), "");
             auto r = record_verified_file(path, digest);
             ASSERT_TRUE(r) << r.error();
             EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(record)));
         }, true, false},
        {"wrong size", [&] {
             // The new record is made for the 5-byte file, yet the entry asks for 4, so a fresh
             // record does not make up for a wrong size.
             fs::remove(record);
             home.put("d/w.bin", 5);
             ASSERT_TRUE(record_verified_file(path, digest));
         }, false, false},
    };
    for (const auto& c : cases) {
        // A failed ASSERT inside a change returns from that lambda alone, so the checks below
        // still run.
        c.change();
        EXPECT_EQ(model_file_present(root, file), c.present) << c.name;
        EXPECT_EQ(model_file_unverified(root, file), c.unverified) << c.name;
    }
    // Without a digest the record plays no part.
    EXPECT_TRUE(model_file_present(root, {"d/w.bin", 5, std::nullopt}));
    // The last row left 5 bytes on disk, so the size matches here and there is no digest to
    // verify.
    EXPECT_FALSE(model_file_unverified(root, {"d/w.bin", 5, std::nullopt}));
    EXPECT_FALSE(record_verified_file(root / "none.bin", digest));
}

TEST(ModelReadiness, HandInstalledModelIsReadyWhenItsFilesArePlaced) {
    test::Home home;
    ModelEntry e = entry_of({{"hand/x.onnx", 0, std::nullopt}});
    // The manual note does not hold readiness back once the file is in place.
    e.manual = "place it by hand";
    home.put("hand/x.onnx", 2);
    EXPECT_EQ(model_entry_readiness(home.models(), e), ModelReadiness::ready);
}

TEST(ModelFingerprint, SortedUniqueIdsWithSizesAndTimes) {
    test::Home home;
    const auto root = home.models();
    ModelEntry b = entry_of({{"b/one.bin", 0, std::nullopt}});
    b.id = "b";
    ModelEntry c = entry_of({{"c/x.bin", 0, std::nullopt}, {"c/y.bin", 0, std::nullopt}});
    c.id = "c";
    const std::vector<ModelEntry> entries = {b, c};
    home.put("b/one.bin", 10);
    // The time is set after the write, which would otherwise replace it with the current time.
    set_mtime(root / "b/one.bin", 900);

    const std::vector<std::string> ids = {"b", "a", "b"};
    // The ids sort to a, b with the repeated b dropped. No entry has the id a, which gives "a?;",
    // and b's file gives its size and time, "10,900;".
    EXPECT_EQ(model_files_fingerprint(entries, root, ids), "a?;b=10,900;");
    EXPECT_EQ(model_files_fingerprint(entries, root, std::vector<std::string>{}), "");

    home.put("c/y.bin", 3);
    set_mtime(root / "c/y.bin", 1000);
    // Files keep the entry's order: x.bin was never written and gives "missing;", then y.bin gives
    // "3,1000;".
    EXPECT_EQ(model_files_fingerprint(entries, root, std::vector<std::string>{"c"}), "c=missing;3,1000;");

    set_mtime(root / "c/y.bin", 1001);  // touched
    EXPECT_EQ(model_files_fingerprint(entries, root, std::vector<std::string>{"c"}), "c=missing;3,1001;");
    set_mtime(root / "c/y.bin", -5);  // before the epoch
    // A negative time is written as 0.
    EXPECT_EQ(model_files_fingerprint(entries, root, std::vector<std::string>{"c"}), "c=missing;3,0;");

    fs::remove(root / "b/one.bin");
    EXPECT_EQ(model_files_fingerprint(entries, root, ids), "a?;b=missing;");
}

}  // namespace
}  // namespace vx::models
