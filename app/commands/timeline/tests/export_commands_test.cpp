// The export entries: registration, the CPU gate's refusal and queueing, the
// status and cancel commands, and a cancel that stops a long part at once.
#include "export_fixture.h"

#include "vx/flow/resources/cpu_slot.h"
#include "vx/testing/wait.h"
#include "vx/timeline/export_commands.h"
#include "vx/timeline/timeline_messages.h"

#include <fmt/format.h>

#include <unistd.h>

#include <fstream>

namespace vx::app::timeline {
namespace {

namespace fs = std::filesystem;
using testing::EditorEvents;
using testing::ExportTest;

// The pids of this process's children running `name`, with `arg` in their
// command line when given.
std::vector<pid_t> children_named(std::string_view name, std::string_view arg = {}) {
    // Walks /proc and keeps the direct children of this process, not grandchildren. The kernel
    // cuts the name in stat to 15 characters, so a longer `name` would not match.
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream f(e.path() / "stat");
        std::string s;
        // A process that ends between the listing and this read gives no line and is skipped.
        if (!std::getline(f, s)) continue;
        // The name stands in parentheses and may itself contain spaces or parentheses, hence the
        // first "(" and the last ")".
        auto open = s.find('('), close = s.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > s.size()) continue;
        const std::string comm = s.substr(open + 1, close - open - 1);
        // Skips ") " to land on the state letter. From "42 (ffmpeg) S 7 ..." come the name
        // "ffmpeg", the state S and the parent 7.
        std::istringstream rest(s.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        // A zombie has already ended and merely waits to be reaped, so it does not count as
        // running.
        if (ppid != ::getpid() || comm != name || state == 'Z') continue;
        if (!arg.empty() && vx::testing::read_file(e.path() / "cmdline").find(arg) == std::string::npos) continue;
        out.push_back(std::stoi(pid));
    }
    return out;
}

using ExportCommands = ExportTest;

// The export is registered before its clips are looked at, so the failure has to arrive in three
// places: the returned error, the task record and the done event.
TEST_F(ExportCommands, EmptyTrackIsRegisteredThenFails) {
    SynthesisState state;
    EditorEvents seen("empty");
    EXPECT_EQ(timeline_export_status(state, "empty"), std::nullopt);
    auto r = timeline_export(AppHandle{}, state, job("empty", {}, 3));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), msg::kNoClips);
    auto record = timeline_export_status(state, "empty");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, "failed");
    EXPECT_EQ(record->error, std::string(msg::kNoClips));
    ASSERT_TRUE(seen.done());
    EXPECT_EQ(vx::json::write(seen.done()->payload), R"({"taskId":"empty","state":"failed","path":null})");
}

TEST_F(ExportCommands, FullGateRefusesWithoutRecordOrEvent) {
    SynthesisState state;
    std::vector<cpu::CpuAdmission> held;
    // Fills the gate to its limit. The admissions stay in `held` until the test ends, so both
    // entry points below meet a full gate.
    while (held.size() < cpu::kMaxAdmitted) {
        auto a = cpu::admit_cpu_job("test");
        ASSERT_TRUE(a) << a.error();
        held.push_back(std::move(*a));
    }
    // Proves the gate is really full, so that the refusals below come from it and not from the
    // empty track.
    const auto refusal = cpu::admit_cpu_job("test");
    ASSERT_FALSE(refusal);
    EditorEvents seen("full");
    auto r = timeline_export(AppHandle{}, state, job("full", {}, 0));
    ASSERT_FALSE(r);
    auto task = export_timeline_task(state, AppHandle{}, job("full", {}, 0));
    ASSERT_FALSE(task);
    EXPECT_EQ(task.error(), r.error());
    EXPECT_NE(r.error().find("成片导出"), std::string::npos) << r.error();
    // A refused export must leave no trace: a record would stay "running" with no job behind it to
    // end it.
    EXPECT_EQ(timeline_export_status(state, "full"), std::nullopt);
    EXPECT_TRUE(seen.all().empty());
}

TEST_F(ExportCommands, AgentExportWaitsQueuedBehindRunningJobs) {
    SynthesisState state;
    std::vector<cpu::CpuSlot> running;
    // Takes every running slot but leaves room for admission, so the export is accepted and has to
    // wait for its turn.
    for (size_t i = 0; i < cpu::kMaxRunning; ++i) {
        auto s = cpu::acquire_cpu_slot("busy");
        ASSERT_TRUE(s) << s.error();
        running.push_back(std::move(*s));
    }
    EditorEvents seen("queued");
    auto task = export_timeline_task(state, AppHandle{}, job("queued", {}, 0));
    ASSERT_TRUE(task) << task.error();
    EXPECT_EQ(vx::to_json_text(*task), R"({"taskId":"queued","state":"running","progress":0.0,"msg":"已排队"})");
    // The reply and the stored record must be equal, so a page that polls the status sees what the
    // caller was told.
    EXPECT_EQ(timeline_export_status(state, "queued"), task);
    EXPECT_FALSE(seen.done());
    running.clear();  // the permits go back; the export runs and fails on its empty track
    ASSERT_TRUE(vx::testing::wait_until([&] { return seen.done().has_value(); }));
    EXPECT_EQ(timeline_export_status(state, "queued")->state, "failed");
    // The done event is sent from inside the job, so seeing it does not mean the job has returned.
    // This wait keeps the job from outliving the test's data home.
    EXPECT_TRUE(wait_background_idle(vx::testing::work_limit()));
}

TEST_F(ExportCommands, CancelStopsALongPartAtOnce) {
    SynthesisState state;
    EditorEvents seen("long");
    auto j = job("long", {main_clip("a", clip_file("long.mp4", 40), 0, 40)}, 0);
    // Forty seconds scaled up from 64x36 to 1080x1920 make a transcode long enough for the cancel
    // to land in the middle of it.
    j.settings.w = 1080;
    j.settings.h = 1920;
    j.settings.fps = 30;
    ASSERT_TRUE(export_timeline_task(state, AppHandle{}, j));
    // The transcode of the part (not the one-off encoder checks before it).
    ASSERT_TRUE(vx::testing::wait_until([] { return !children_named("ffmpeg", "/parts/.clip_").empty(); }));

    // Stopped in the middle, the part leaves no finished file in the cache (below).
    cancel_synthesis(state, "long");
    ASSERT_TRUE(vx::testing::wait_until([&] { return seen.done().has_value(); }));
    auto record = timeline_export_status(state, "long");
    EXPECT_EQ(record->state, "cancelled");
    EXPECT_EQ(record->msg, msg::kCancelled);
    EXPECT_EQ(vx::json::write(seen.done()->payload), R"({"taskId":"long","state":"cancelled","path":null})");
    // Checked without a wait: by the time the done event arrives, the ffmpeg child must already be
    // gone.
    EXPECT_TRUE(children_named("ffmpeg").empty());
    EXPECT_TRUE(parts("clip_").empty());
    EXPECT_TRUE(parts(".clip_").empty());  // nor a temporary file beside it
    EXPECT_TRUE(wait_background_idle(vx::testing::work_limit()));
}

}  // namespace
}  // namespace vx::app::timeline
