// Housekeeping on a real output tree: which run folders and uploads the
// purges remove and keep, graph references, active runs, and the hourly loop
// on a ManualClock (time is moved, not waited for).
#include "vx/shell/housekeeping.h"
#include "vx/shell/output_dirs.h"
#include "vx/shell/shell_messages.h"
#include "vx/file.h"
#include "vx/log.h"
#include "vx/paths.h"
#include "vx/task.h"
#include "vx/testing/log_capture.h"
#include "vx/testing/test_home.h"
#include "vx/testing/wait.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>

namespace fs = std::filesystem;
using namespace std::chrono;
using vx::testing::TestHome;

namespace {

using Home = TestHome;

// Sets a path's modification time `age` before `now` (negative: in the future).
void age(const fs::path& p, system_clock::duration a, system_clock::time_point now = system_clock::now()) {
    // File times use a clock with its own epoch, so the system time has to be converted before it
    // is set.
    fs::last_write_time(p, file_clock::from_sys(now - a));
}

// The time is set last because creating out.png updates the folder's own modification time. The
// file inside stays fresh, so a purge of the folder shows that the folder's time is what counts.
fs::path make_dir(const fs::path& p, system_clock::duration a, system_clock::time_point now = system_clock::now()) {
    fs::create_directories(p);
    vx::testing::write_file(p / "out.png", "x");
    age(p, a, now);
    return p;
}

// Writes first and ages afterwards, since the write would reset the modification time.
fs::path make_file(const fs::path& p, system_clock::duration a, std::string_view bytes = "x") {
    vx::testing::write_file(p, bytes);
    age(p, a);
    return p;
}

}  // namespace

TEST(Housekeeping, StaleTmpRuns) {
    Home home;
    const fs::path tmp = vx::app::flow_tmp_dir();
    // With no run root the purge returns 0 and must not create the folder as a side effect.
    EXPECT_EQ(vx::app::purge_stale_tmp_runs(24), 0u);  // no run root yet
    EXPECT_FALSE(fs::exists(tmp));

    const auto now = system_clock::now();
    // Against a limit of 24 hours only "old" is due. The others are each spared for one reason:
    // too young, a leading "_", a time in the future, an active run, or not being a folder.
    auto old = make_dir(tmp / "old", hours(25));
    auto young = make_dir(tmp / "young", hours(23));
    auto cache = make_dir(tmp / "_cache", hours(100));
    auto future = make_dir(tmp / "future", -hours(5));
    auto running = make_dir(tmp / "running", hours(48));
    auto file = make_file(tmp / "stray.txt", hours(48));

    vx::app::ActiveRuns active;
    active.add("running");
    // Passing the same now that aged the folders keeps the 23 and 25 hour cases exact, however
    // long the test takes.
    EXPECT_EQ(vx::app::purge_stale_tmp_runs(24, now, active), 1u);
    EXPECT_FALSE(fs::exists(old));
    for (const auto& kept : {young, cache, future, running, file}) EXPECT_TRUE(fs::exists(kept)) << kept;

    // Once the run has ended it is just another old folder.
    active.remove("running");
    // The largest possible hour count must mean "nothing is old enough". An overflow in the
    // conversion could turn it into a small or negative limit and remove the 48 hour run.
    EXPECT_EQ(vx::app::purge_stale_tmp_runs(std::numeric_limits<std::uint64_t>::max(), now, active), 0u);
    EXPECT_EQ(vx::app::purge_stale_tmp_runs(24, now, active), 1u);
    EXPECT_FALSE(fs::exists(running));
    // Zero hours: everything older than now goes, "_" folders and the future stay.
    EXPECT_EQ(vx::app::purge_stale_tmp_runs(0, now, active), 1u);
    // The one folder removed by the zero-hour pass is "young", the last ordinary run left.
    for (const auto& kept : {cache, future, file}) EXPECT_TRUE(fs::exists(kept)) << kept;
}

// What writes cut short leave behind goes after an hour, anywhere in the
// data home; other hidden files, fresh siblings and linked ones stay.
TEST(Housekeeping, StaleTempFilesOfCutWrites) {
    Home home;
    const fs::path root = vx::paths::data_home_dir();
    const auto now = system_clock::now();
    fs::create_directories(root / "output" / "flow" / "graphs");
    // The names come from unique_sibling itself, so the test follows the temporary name pattern in
    // use; one lies deep in the tree, the next has a real extension appended.
    auto old = make_file(vx::unique_sibling(root / "output" / "flow" / "graphs" / "a.json"), hours(2));
    auto old_mp4 = make_file(vx::unique_sibling(root / "output" / "clip.mp4", ".mp4"), hours(30));
    auto fresh = make_file(vx::unique_sibling(root / "settings.json"), minutes(20));
    // Old enough to go, but each misses part of the pattern: the first is hidden without the
    // ".part-<hex>" form, the second has that form without the leading dot.
    auto other = make_file(root / ".model.part", hours(30));
    auto named = make_file(root / "a.part-0123456789abcdef.tmp", hours(30));
    // Matches the pattern and is old, but lies outside the data home and is reachable only through
    // the link, so the purge must not follow links to it.
    const fs::path outside = home.root() / ".x.part-0123456789abcdef.tmp";
    make_file(outside, hours(30));
    fs::create_symlink(outside, root / ".y.part-0123456789abcdef.tmp");

    EXPECT_EQ(vx::app::purge_stale_temp_files(root, now), 2u);
    EXPECT_FALSE(fs::exists(old));
    EXPECT_FALSE(fs::exists(old_mp4));
    for (const auto& kept : {fresh, other, named, outside}) EXPECT_TRUE(fs::exists(kept)) << kept;
    EXPECT_EQ(vx::app::purge_stale_temp_files(home.root() / "missing", now), 0u);
}

TEST(Housekeeping, UploadReferencesInGraphText) {
    // A name counts when it directly follows "uploads" and a slash or backslash, escaped or not,
    // and ends at a known media extension. Hence "?x=1" is cut off, "sub/d.png", "e.txt", a bare
    // ".png" and the non-ASCII name give nothing, and "g.jpeg/uploads/h.m4a" gives two names.
    const struct {
        const char* text;
        std::set<std::string, std::less<>> names;
    } cases[] = {
        {R"({"src":"http://127.0.0.1:1/uploads/a.png?x=1"})", {"a.png"}},
        {R"({"p":"C:\\Users\\me\\output\\flow\\uploads\\b.WAV"})", {"b.WAV"}},
        {R"({"p":"C:\Users\uploads\c.mp3"})", {"c.mp3"}},
        {R"("/uploads/sub/d.png")", {}},
        {R"("/uploads/e.txt /uploads/.png /uploads/f.webm")", {"f.webm"}},
        {R"("/uploads/g.jpeg/uploads/h.m4a")", {"g.jpeg", "h.m4a"}},
        {R"("/uploads/名字.png")", {}},
    };
    for (const auto& c : cases) {
        std::set<std::string, std::less<>> got;
        vx::app::collect_upload_references(c.text, got);
        EXPECT_EQ(got, c.names) << c.text;
    }
}

TEST(Housekeeping, UnreferencedUploads) {
    Home home;
    vx::testing::LogCapture capture(vx::log::Filter::parse("vexlume=debug"));

    const fs::path up = vx::app::uploads_dir();
    const fs::path graphs = vx::app::graphs_dir();
    EXPECT_EQ(vx::app::purge_unreferenced_uploads(), 0u);  // no uploads folder

    // keep.png is the only upload saved by a reference. KEEP.png differs in case, and notes.txt is
    // named in the graph but its extension is not one the reference scan collects.
    auto kept_ref = make_file(up / "keep.png", hours(30));
    auto case_diff = make_file(up / "KEEP.png", hours(30));
    auto txt = make_file(up / "notes.txt", hours(30));
    auto young = make_file(up / "young.png", hours(2));
    auto old = make_file(up / "old.mp4", hours(30));
    // A folder with a media name, aged past the limit, shows that only files are purged.
    fs::create_directories(up / "folder.png");
    age(up / "folder.png", hours(30));
    vx::testing::write_file(graphs / "g.json", R"({"a":"/uploads/keep.png","b":"/uploads/notes.txt"})");
    // Both this file and bad.json mention old.mp4, yet it must go: a graph counts only with the
    // lower-case ".json" extension and valid UTF-8 content.
    vx::testing::write_file(graphs / "upper.JSON", R"({"a":"/uploads/old.mp4"})");
    vx::testing::write_file(graphs / "bad.json", "\xff /uploads/old.mp4");

    // The three are KEEP.png, notes.txt and old.mp4; young.png is unreferenced too but only 2
    // hours old.
    EXPECT_EQ(vx::app::purge_unreferenced_uploads(), 3u);
    EXPECT_TRUE(fs::exists(kept_ref));
    EXPECT_TRUE(fs::exists(young));
    EXPECT_TRUE(fs::is_directory(up / "folder.png"));
    for (const auto& gone : {case_diff, txt, old}) EXPECT_FALSE(fs::exists(gone)) << gone;
    EXPECT_NE(capture.text().find(fmt::format(vx::app::msg::kUploadsPurged, 3, 24)),
              std::string::npos);
    EXPECT_NE(capture.text().find("vexlume::mcp:"), std::string::npos);

    // Without a graphs folder nothing is referenced; nothing to do logs nothing.
    fs::remove_all(graphs);
    // Cleared so that the last check sees only what the two passes below log.
    capture.clear();
    // Now keep.png has lost its reference and goes, while young.png is still inside the 24 hours.
    EXPECT_EQ(vx::app::purge_unreferenced_uploads(), 1u);
    EXPECT_FALSE(fs::exists(kept_ref));
    EXPECT_EQ(vx::app::purge_unreferenced_uploads(), 0u);
    EXPECT_EQ(capture.text().find("清理过期上传 0"), std::string::npos);
}

TEST(Housekeeping, HourlyLoopRunsAtOnceThenEachHour) {
    Home home;
    vx::testing::LogCapture capture(vx::log::Filter::parse("vexlume=debug"));

    vx::ManualClock clock;
    const fs::path tmp = vx::app::flow_tmp_dir();
    // The run folders are aged against the manual clock because the loop measures them by it.
    // "young" is 23 h 30 min old: kept in the first pass, 24 h 30 min and due after one hour more.
    auto old = make_dir(tmp / "old", hours(25), clock.system_now());
    auto young = make_dir(tmp / "young", hours(23) + minutes(30), clock.system_now());
    auto upload = make_file(vx::app::uploads_dir() / "u.png", hours(24) + minutes(30));

    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<size_t, size_t>> passes;
    vx::app::MaintenanceParams params;
    // Called on the maintenance thread, so the list is guarded by the mutex that the test also
    // takes before reading it.
    params.on_pass = [&](size_t runs, size_t uploads) {
        std::lock_guard lock(mu);
        passes.emplace_back(runs, uploads);
        cv.notify_all();
    };
    // Waits on the number of passes rather than on a signal, so a pass that finished before the
    // wait began is not missed; the time limit turns a hang into a failure.
    auto wait_passes = [&](size_t n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, vx::testing::work_limit(), [&] { return passes.size() >= n; });
    };

    // The task holds the clock and the parameters by reference, so it has to end before they go
    // out of scope.
    auto task = vx::spawn("maintenance", [&](std::stop_token st) { vx::app::hourly_maintenance(st, clock, params); });
    ASSERT_TRUE(wait_passes(1));
    EXPECT_FALSE(fs::exists(old));
    EXPECT_FALSE(fs::exists(upload));
    EXPECT_TRUE(fs::exists(young));
    // The clock may only be moved once the loop is asleep; moved earlier, the hour would be
    // counted from the later time and the second pass would not come when expected.
    ASSERT_TRUE(clock.wait_for_sleepers(1, vx::testing::work_limit()));

    // Not yet an hour: no second pass.
    clock.advance(minutes(59));
    // Still asleep after 59 minutes, so the count read next cannot be hiding a pass in progress.
    ASSERT_TRUE(clock.wait_for_sleepers(1, vx::testing::work_limit()));
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(passes.size(), 1u);
    }
    // Completes the 60 minutes, and the second pass starts.
    clock.advance(minutes(1));
    ASSERT_TRUE(wait_passes(2));
    EXPECT_FALSE(fs::exists(young));
    {
        std::lock_guard lock(mu);
        // The first pass takes "old" and the upload, the second only "young", as the upload is
        // already gone.
        EXPECT_EQ(passes[0], (std::pair<size_t, size_t>{1, 1}));
        EXPECT_EQ(passes[1], (std::pair<size_t, size_t>{1, 0}));
    }
    // Ends the loop and waits for it while the objects it refers to are still alive.
    task.request_stop();
    ASSERT_TRUE(task.wait_for(vx::testing::work_deadline()));
    EXPECT_NE(capture.text().find(fmt::format(vx::app::msg::kTmpRunsPurged, 1)), std::string::npos);
}
