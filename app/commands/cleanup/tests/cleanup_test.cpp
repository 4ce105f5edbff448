// The output clean-up and the repair of stored asset paths against a real
// output folder and a real kernel database in a temporary home: which names
// go, which files every rule keeps, and what the log says.
#include "vx/cleanup/cleanup.h"
#include "vx/cleanup/cleanup_messages.h"

#include "vx/kernel/records.h"
#include "vx/log.h"
#include "vx/paths.h"
#include "vx/shell/housekeeping.h"
#include "vx/shell/output_dirs.h"
#include "vx/testing/log_capture.h"
#include "vx/testing/test_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>

namespace fs = std::filesystem;
using namespace std::chrono;
using vx::app::cleanup::Repair;
using vx::app::cleanup::Rules;
using vx::records::CleanupReport;
using vx::records::PurgeReport;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Checks the output clean-up and the asset path repair by building a small tree of named,
// back-dated files, running one entry point on it, and comparing the returned counts, the files
// left on disk and the captured log. The helpers write the disk side and the database side
// separately, so a row can exist without its file and a file without its row. The expected byte
// counts are sums of the strings passed to `file`, so editing a fixture line means recounting
// them. Name rules are tested alone first, then the walk, the protections, the running folders and
// the repair.
struct Cleanup : ::testing::Test {
    // Members are destroyed in reverse order, so declaring the home first keeps the temporary
    // folder in place until the kernel and the capture are gone.
    vx::testing::TestHome home;
    vx::kernel::Kernel kernel;
    std::optional<vx::testing::LogCapture> capture;
    fs::path out;

    void SetUp() override {
        // The reset precedes `kernel.init()` and `output_dir()`, so both look up their paths after
        // it.
        vx::paths::testing::reset();
        ASSERT_TRUE(kernel.init());
        // Capturing begins only once the kernel is open, so `log()` holds what the test body
        // causes and not the opening itself.
        capture.emplace(vx::log::Filter::parse("vexlume=debug"));
        out = vx::app::output_dir();
        fs::create_directories(out);
    }
    void TearDown() override {
        capture.reset();
        vx::paths::testing::reset();
    }

    // Creates the parent folders too, so one call sets up a nested case. Only the file is
    // back-dated, not its folders, and the default content is one byte, which is what most of the
    // freed-byte sums count.
    fs::path file(const fs::path& rel, hours age = hours(0), std::string_view bytes = "x") {
        const fs::path p = out / rel;
        fs::create_directories(p.parent_path());
        vx::testing::write_file(p, bytes);
        // Writing sets a fresh time, so the back-dating has to come after `write_file`.
        fs::last_write_time(p, fs::file_time_type::clock::now() - age);
        return p;
    }
    // The fatal assertion sits in a helper, so a failing statement marks the test failed but
    // returns only from here; the test body goes on.
    void exec(std::string_view sql, const vx::kernel::SqlParams& params) {
        ASSERT_TRUE(vx::kernel::db_execute(*kernel.db(), sql, params)) << sql;
    }
    void asset(const std::string& id, const std::string& type, const std::string& path) {
        exec("INSERT INTO assets (id, project_id, asset_type, file_path, created_at) VALUES (?1, NULL, ?2, ?3, 'now')",
             {id, type, path});
    }
    void agent_asset(const std::string& id, const std::string& path) {
        exec("INSERT INTO agent_assets (id, asset_type, file_path, created_at) VALUES (?1, 'image', ?2, 'now')",
             {id, path});
    }
    // Reads a single text column. `value()` throws when the query failed, which ends the test
    // instead of comparing an empty list.
    std::vector<std::string> column(std::string_view sql) {
        return vx::kernel::db_query(*kernel.db(), sql, {},
                                    vx::kernel::RowReader<std::string>(vx::kernel::text_from_row))
            .value();
    }
    std::string log() { return capture->text(); }
};

// These two ages lie on either side of the stale limit: at 91 days old.PNG goes, at 89 days
// new.png stays.
constexpr hours kDays91 = hours(24 * 91);
constexpr hours kDays89 = hours(24 * 89);

TEST(CleanupNames, WorkDebugAndStaleNames) {
    using namespace vx::app::cleanup;
    // A folder counts as work when it is `work` followed by digits only, or when `work` follows an
    // underscore or a dot.
    for (auto n : {"work", "work3", "work007", "lora_train_work", "a.work", "x_work"}) EXPECT_TRUE(is_work_dir_name(n)) << n;
    // The folder rule is case-sensitive and wants the whole name to fit: `work3a` has a letter
    // after its digits, and `homework` has no separator before `work`.
    for (auto n : {"homework", "Work", "work3a", "works", "workx", "_wor"})
        EXPECT_FALSE(is_work_dir_name(n)) << n;
    // Unlike folder names, extensions match in any case. `m.onnx.data` is a debug name although
    // plain `m.onnx` is not.
    for (auto n : {"run.log", "debug.PY", "a.jsonl", "x.npy", "e.err", "m.onnx.data"})
        EXPECT_TRUE(is_debug_file_name(n)) << n;
    // `log` has no dot, so it is a bare name and not an extension.
    for (auto n : {"log", "a.json", "a.pyc", "m.onnx"}) EXPECT_FALSE(is_debug_file_name(n)) << n;
    for (auto n : {"a.WAV", "b.mp3", "c.mp4", "d.png", "e.JPG", "f.jpeg", "g.json", "h.onnx"})
        EXPECT_TRUE(is_stale_output_name(n)) << n;
    for (auto n : {"notes.txt", "a.webp", "b.log"}) EXPECT_FALSE(is_stale_output_name(n)) << n;
}

TEST_F(Cleanup, TheWalkRemovesByNameAndAgeAndLeavesFlowAndAgentAssets) {
    file("lora_train_work/frames/1.png", hours(0), "12345");
    file("work3/a.bin", hours(0), "123");
    file("homework/a.bin");
    file("Work/a.bin");
    // One level below the output folder a work folder still goes, but `x/y_work` on the next line
    // is a level deeper and stays.
    file("voice_library/a_work/x.bin", hours(0), "12");
    file("voice_library/x/y_work/keep.bin");
    // Written just now and still removed: debug names go without regard to age.
    file("voice_library/debug.PY");
    file("run.log", kDays89);
    // Old enough and of a stale type, yet it stays because the stale rule takes files directly in
    // the output folder, as old.PNG below shows.
    file("sub/old.png", kDays91);
    file("old.PNG", kDays91, "1234567");
    file("new.png", kDays89);
    // 273 days old, but `.txt` is not among the stale types, so age alone removes nothing.
    file("notes.txt", kDays91 * 3);
    const fs::path registered = file("agent.png", kDays91);
    // The row stores a roundabout spelling of the same path, so the file survives only if paths
    // are brought to one form before they are compared.
    agent_asset("a1", (out / "." / "sub" / ".." / "agent.png").string());
    // The three `flow` files would match the debug, work folder and stale rules in turn if the
    // walk entered that folder.
    file("flow/run.log");
    file("flow/lora_train_work/a.bin");
    file("flow/old.png", kDays91);

    const CleanupReport report = vx::app::cleanup::cleanup_cache(kernel);
    EXPECT_EQ(report.dirsRemoved, 3u);
    EXPECT_EQ(report.filesRemoved, 3u);  // run.log, debug.PY, old.PNG
    // 19 bytes: 5 from lora_train_work, 3 from work3, 2 from a_work, 1 each from run.log and
    // debug.PY, and 7 from old.PNG.
    EXPECT_EQ(report.bytesFreed, 5u + 3u + 2u + 1u + 1u + 7u);
    for (auto gone : {"lora_train_work", "work3", "voice_library/a_work", "voice_library/debug.PY", "run.log",
                      "old.PNG"})
        EXPECT_FALSE(fs::exists(out / gone)) << gone;
    for (auto kept : {"homework", "Work", "voice_library/x/y_work/keep.bin", "sub/old.png", "new.png", "notes.txt",
                      "agent.png", "flow/run.log", "flow/lora_train_work/a.bin", "flow/old.png"})
        EXPECT_TRUE(fs::exists(out / kept)) << kept;
    EXPECT_THAT(log(), HasSubstr(fmt::format(vx::app::cleanup::msg::kRemovedWorkDir, (out / "work3").string())));
    EXPECT_THAT(log(), HasSubstr(fmt::format(vx::app::cleanup::msg::kRemovedStaleFile, (out / "old.PNG").string())));
    EXPECT_THAT(log(), HasSubstr(fmt::format(vx::app::cleanup::msg::kRemovedDebugFile, (out / "run.log").string())));
}

TEST_F(Cleanup, UserFilesSurviveBothCleanUps) {
    // An import (also one with a debug name), a project asset and a file a
    // saved graph names, all old enough for the stale rule.
    const fs::path imported = file("holiday.mp4", kDays91);
    const fs::path imported_script = file("notes.py", kDays91);
    exec(std::string(vx::kernel::sql::kWorkspaceImportUpsert), {imported.string(), std::int64_t{1}});
    exec(std::string(vx::kernel::sql::kWorkspaceImportUpsert), {imported_script.string(), std::int64_t{1}});
    asset("p1", "image", file("cover.png", kDays91).string());
    asset("t1", "text", (out / "note.png").string());  // a text asset's path protects nothing
    file("note.png", kDays91);
    const fs::path in_graph = file("render.jpg", kDays91);
    const fs::path graph = vx::app::graphs_dir() / "g.json";
    fs::create_directories(graph.parent_path());
    // The doubled braces are `fmt` escapes for single ones. The file has no database row, so its
    // mention in the saved graph is its sole protection.
    vx::testing::write_file(graph, fmt::format(R"({{"nodes":[{{"params":{{"image":"{}"}}}}]}})", in_graph.string()));
    // A kept file inside a work folder keeps the folder.
    asset("p2", "video", file("edit_work/final.mp4").string());

    vx::app::cleanup::startup_cleanup(kernel);
    for (auto kept : {"holiday.mp4", "notes.py", "cover.png", "render.jpg", "note.png", "edit_work/final.mp4"})
        EXPECT_TRUE(fs::exists(out / kept)) << kept;
    // note.png is unprotected and old, but the start-up run does not apply the stale rule, so all
    // the counts stay zero.
    EXPECT_THAT(log(), HasSubstr("[cleanup] startup cleanup: 0 dirs, 0 files, 0.0 MB freed"));

    const CleanupReport report = vx::app::cleanup::cleanup_cache(kernel);
    // The fields are folders, files and bytes: only the one-byte note.png goes.
    EXPECT_EQ(report, (CleanupReport{0, 1, 1}));
    EXPECT_FALSE(fs::exists(out / "note.png"));
    for (auto kept : {"holiday.mp4", "notes.py", "cover.png", "render.jpg", "edit_work/final.mp4"})
        EXPECT_TRUE(fs::exists(out / kept)) << kept;
}

TEST_F(Cleanup, WithoutAProtectedSetOnlyWorkFoldersGo) {
    vx::kernel::Kernel no_db;  // never opened: no database
    file("imported.png", kDays91);
    file("imported.log", kDays91);
    file("x_work/a.bin");
    // With no database there is no telling which files are the user's, so even the debug-named
    // imported.log stays. The single folder and byte are x_work and its a.bin.
    EXPECT_EQ(vx::app::cleanup::cleanup_cache(no_db), (CleanupReport{1, 0, 1}));
    EXPECT_TRUE(fs::exists(out / "imported.png"));
    EXPECT_TRUE(fs::exists(out / "imported.log"));
}

TEST_F(Cleanup, RunningWorkFoldersAndTheStartUpRules) {
    file("lora_train_work/step.bin");
    file("voice_train_work/run/now.bin");
    file("old_work/a.bin");
    file("stale.wav", kDays91);
    auto& active = vx::app::active_work_dirs();
    {
        auto held = active.hold(out / "lora_train_work");
        // Holds a folder inside a work folder, spelled with a trailing dot, so the next check
        // needs both normalising and a match on the parent.
        auto inner = active.hold(out / "voice_train_work" / "run" / ".");
        EXPECT_TRUE(active.overlaps(out / "voice_train_work"));
        // `voice_train` is a text prefix of the held path but not one of its folders, so the
        // comparison has to go by whole path components.
        EXPECT_FALSE(active.overlaps(out / "voice_train"));
        vx::app::cleanup::startup_cleanup(kernel);
        EXPECT_TRUE(fs::exists(out / "lora_train_work/step.bin"));
        EXPECT_TRUE(fs::exists(out / "voice_train_work/run/now.bin"));
        EXPECT_FALSE(fs::exists(out / "old_work"));
        EXPECT_TRUE(fs::exists(out / "stale.wav"));  // stale outputs only on request
        EXPECT_THAT(log(), HasSubstr("[cleanup] startup cleanup: 1 dirs, 0 files, 0.0 MB freed"));
    }
    // Leaving the block destroyed both holds, so the folders are open to removal again: the run
    // below takes two folders and stale.wav, one byte each.
    EXPECT_FALSE(active.overlaps(out / "lora_train_work"));
    EXPECT_EQ(vx::app::cleanup::cleanup_cache(kernel), (CleanupReport{2, 1, 3}));
}

TEST_F(Cleanup, StartUpSummaryAndAMissingOutputFolder) {
    // 3,670,016 bytes divided by 1,048,576 is exactly 3.5, so MB here means 1024 × 1024 bytes.
    EXPECT_EQ(vx::app::cleanup::startup_summary({3, 5, 3'670'016}),
              "[cleanup] startup cleanup: 3 dirs, 5 files, 3.5 MB freed");
    fs::remove_all(out);
    EXPECT_EQ(vx::app::cleanup::cleanup_cache(kernel), CleanupReport{});
    vx::app::cleanup::startup_cleanup(kernel);
    EXPECT_THAT(log(), Not(HasSubstr("[cleanup]")));
}

TEST_F(Cleanup, RepairRewritesDeletesOnlyWhatIsSurelyGoneAndNeverTextRows) {
    EXPECT_EQ(vx::app::cleanup::purge_dead_assets(kernel), PurgeReport{});
    EXPECT_THAT(log(), HasSubstr("[purge] done: 0 repaired, 0 removed"));

    const fs::path kept = file("shots/a.png");
    // Created and then deleted, so its folder exists and can be listed without it. That makes the
    // loss certain, and this is the one row the purge removes.
    const fs::path gone = file("shots/b.png");
    fs::remove(gone);
    asset("vanished", "image", gone.string());
    asset("text", "text", (out / "nowhere.txt").string());
    asset("odd", "image", (out / "shots" / "." / ".." / "shots" / "a.png").string());
    // A path that exists keeps its row, even when it is a folder and not a file.
    asset("folder", "video", (out / "shots").string());
    asset("normal", "image", kept.string());
    // The folder itself is absent, so the file may merely be out of reach; the row must stay.
    asset("unmounted", "image", "/media/vx-no-such-disk/clip.mp4");
    asset("not_listable", "image", (kept / "inner.png").string());  // its folder is a file
    agent_asset("ag", (out / "shots/../shots/a.png").string());

    // Reading a project only normalises.
    EXPECT_EQ(vx::app::cleanup::repair_asset_paths(kernel, Repair::normalise), (PurgeReport{2, 0}));
    // The normalising pass rewrote `odd` and the agent row, its two repairs, and left `vanished`
    // in place.
    EXPECT_THAT(column("SELECT id FROM assets ORDER BY id"),
                ::testing::ElementsAre("folder", "normal", "not_listable", "odd", "text", "unmounted", "vanished"));

    // Nothing is left to repair because the earlier pass already stored the normalised paths; only
    // `vanished` goes.
    EXPECT_EQ(vx::app::cleanup::purge_dead_assets(kernel), (PurgeReport{0, 1}));
    EXPECT_THAT(column("SELECT id FROM assets ORDER BY id"),
                ::testing::ElementsAre("folder", "normal", "not_listable", "odd", "text", "unmounted"));
    EXPECT_THAT(column("SELECT file_path FROM assets WHERE id = 'odd'"), ::testing::ElementsAre(kept.string()));
    EXPECT_THAT(column("SELECT file_path FROM agent_assets"), ::testing::ElementsAre(kept.string()));
    EXPECT_THAT(log(), HasSubstr(fmt::format(vx::app::cleanup::msg::kAssetRowRemoved, gone.string())));
    EXPECT_THAT(log(), HasSubstr("[purge] done: 0 repaired, 1 removed"));
}

}  // namespace
