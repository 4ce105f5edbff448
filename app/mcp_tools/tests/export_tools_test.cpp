// The timeline export tools: the request an agent's arguments make (clip
// lists, starts and length of the main track, settings with their
// defaults), and status and cancel on the window's own task table.
#include "vx/dispatch/dispatch.h"
#include "vx/kernel/kernel.h"
#include "vx/mcp/tools/dispatcher.h"
#include "vx/mcp/tools/export_tools.h"
#include "vx/paths.h"
#include "vx/testing/test_home.h"
#include "vx/timeline/export_state.h"

#include "tool_calls.h"

#include <gtest/gtest.h>

using namespace vx::mcp;
using namespace vx::mcp::tools;

namespace {

using vx::mcp::tools::testing::parse;

// Checks how tool arguments become an export job and how status and cancel answer for a task. The
// plain tests hand parsed JSON straight to export_job_from_args and timeline_clip_paths, without a
// kernel. The fixture starts one, then gives it to the server state and to the dispatcher. text()
// sends a call through handle_tools_call, while tasks() reaches the table in managed state, so a
// test can put a task there and ask the tools about it.
struct ExportTools : ::testing::Test {
    // Comes before the kernel so that the temporary home exists when the kernel is constructed and
    // outlives it on teardown.
    vx::testing::TestHome home;
    vx::kernel::Kernel kernel;
    McpState server;
    ToolCallLog log;

    void SetUp() override {
        vx::paths::testing::reset();
        ASSERT_TRUE(kernel.init());
        server.kernel = kernel;
        vx::app::restart_dispatcher(kernel);
    }
    vx::app::SynthesisState& tasks() { return *vx::app::managed_state()->get<vx::app::SynthesisState>(); }
    // Gives the first content item's text or, if the call fails, the error itself, so results and
    // refusals compare as plain strings.
    std::string text(std::string_view tool, const vx::Json& args) {
        ToolContext context{log, false, &server};
        auto r = handle_tools_call({{"name", tool}, {"arguments", args}}, context);
        return r ? (*r)["content"][0]["text"].get<std::string>() : r.error();
    }
};

}  // namespace

TEST(ExportJobFromArgs, RefusalsComeInReadingOrder) {
    const vx::Json one = parse(R"([{"id":"a","duration":1}])");
    struct Case {
        vx::Json args;
        std::string error;  // its beginning
    };
    // Missing and empty clips share one refusal, and it wins over a bad bgm_clips. An explicit
    // null is not the same as an absent list: it fails to parse. With both subs_clips and
    // overlay_clips wrong, subs_clips is reported.
    const std::vector<Case> cases = {
        {vx::Json::object(), "clips 不能为空"},
        {{{"clips", vx::Json::array()}, {"bgm_clips", 5}}, "clips 不能为空"},
        {{{"clips", one}, {"bgm_clips", nullptr}}, "bgm_clips 解析失败: "},
        {{{"clips", one}, {"subs_clips", "x"}, {"overlay_clips", 1}}, "subs_clips 解析失败: "},
        {{{"clips", 3}}, "clips 解析失败: "},
    };
    for (const Case& c : cases) {
        auto job = export_job_from_args(c.args);
        ASSERT_FALSE(job) << c.args.dump();
        EXPECT_TRUE(job.error().starts_with(c.error)) << job.error();
    }
}

TEST(ExportJobFromArgs, MainTrackAndSettings) {
    auto job = export_job_from_args(parse(R"({
        "clips":[{"id":"a","start":0,"duration":5},{"id":"b","start":4,"duration":3},
                 {"id":"c","duration":2},{"id":"d","start":-2,"duration":3}],
        "bgm_clips":[{"id":"m","start":0,"duration":60}],
        "fps":29.97,"width":-100,"height":1e12,"crf":"1","audio_bitrate":128,
        "normalize_loudness":"false","cover_time":0})"));
    ASSERT_TRUE(job) << job.error();
    // A missing start becomes 0, not the end of the clip before, and -2 is raised to 0.
    EXPECT_EQ(job->starts, (std::vector<double>{0, 4, 0, 0}));
    // The total is the latest end, 4 + 3 = 7, not the 13 seconds of summed durations; the 60
    // second music clip does not stretch it.
    EXPECT_EQ(job->total, 7);
    EXPECT_EQ(job->bgmClips.size(), 1u);
    const auto& s = job->settings;
    // 29.97 is cut to 29, -100 stops at 0 and 1e12 at the 32-bit maximum. The string "1" is no
    // number, so crf falls back to 20.
    EXPECT_EQ(std::tuple(s.fps, s.w, s.h, s.crf, s.asr), std::tuple(29u, 0u, 4294967295u, 20u, 48000u));
    EXPECT_EQ(s.abitrate, "192k");
    // The string "false" is not a boolean, so the default of true stands.
    EXPECT_TRUE(s.normalizeLoudness);
    EXPECT_EQ(s.coverTime, 0.0);

    job = export_job_from_args(parse(R"({"clips":[{"id":"a"}],"audio_bitrate":"","normalize_loudness":false,
                                         "width":"1280","audio_muted":true})"));
    ASSERT_TRUE(job);
    EXPECT_EQ(job->total, 0);
    EXPECT_EQ(job->settings.w, 1080u);
    // An empty string is still a string and is kept, unlike the number 128 above, which gave
    // "192k".
    EXPECT_EQ(job->settings.abitrate, "");
    EXPECT_FALSE(job->settings.normalizeLoudness);
    EXPECT_EQ(job->settings.coverTime, std::nullopt);
    EXPECT_TRUE(job->audioMuted);
    EXPECT_FALSE(job->videoMuted);
}

TEST(ExportJobFromArgs, PathsARemoteTimelineReads) {
    EXPECT_EQ(timeline_clip_paths(parse(R"({
        "clips":[{"id":"a","videoPath":"/v.mp4","voicePath":"/o.wav","tone":{"lut":"/t.cube"}}],
        "bgm_clips":[{"id":"m","audioPath":"/m.mp3"}],"overlay_clips":[{"id":"o","videoPath":"/p.mp4"}]})")),
              (std::vector<std::string>{"/v.mp4", "/o.wav", "/t.cube", "/m.mp3", "/p.mp4"}));
    // Null bgm_clips does not parse, and the result is then empty rather than a partial list with
    // /v.mp4.
    EXPECT_TRUE(timeline_clip_paths(parse(R"({"clips":[{"videoPath":"/v.mp4"}],"bgm_clips":null})")).empty());
}

TEST_F(ExportTools, StatusAndCancelOnTheWindowsTable) {
    // A numeric id counts as missing.
    EXPECT_EQ(text("vexlume_export_status", {{"task_id", 123}}), "缺少 task_id");
    EXPECT_EQ(text("vexlume_export_cancel", {}), "缺少参数 task_id");
    EXPECT_EQ(text("vexlume_export_status", {{"task_id", "nope"}}), R"({"taskId":"nope","state":"unknown"})");
    EXPECT_EQ(text("vexlume_export_cancel", {{"task_id", "nope"}}),
              "找不到导出任务 nope（导出任务表只在内存里，重启后查不到）");

    // Finished: no link without a public base, and a cancel leaves it done.
    tasks().tasks->put(vx::app::timeline::new_export_task("t1"));
    tasks().tasks->finish("t1", vx::records::VideoInfo{.path = "/x/out.MP4"});
    // The reply says true even for a finished task, so it does not prove that the state changed;
    // the status read below settles that.
    EXPECT_EQ(text("vexlume_export_cancel", {{"task_id", "t1"}}), R"({"taskId":"t1","cancelled":true})");
    const vx::Json status = parse(text("vexlume_export_status", {{"task_id", "t1"}}));
    EXPECT_EQ(status["state"], "done");
    EXPECT_EQ(status["result"]["path"], "/x/out.MP4");
}
