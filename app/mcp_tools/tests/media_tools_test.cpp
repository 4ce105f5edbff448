// The media jobs, the probe and the frame analysis through the dispatcher on
// small lavfi clips made with the real ffmpeg: submissions and their
// refusals, jobs settling on the program's task pool, the status with its
// download link, and the blocking calls' failures.
#include "vx/events/events.h"
#include "vx/ffmpeg/ffmpeg_exe.h"
#include "vx/kernel/kernel.h"
#include "vx/mcp/tools/dispatcher.h"
#include "vx/paths.h"
#include "vx/testing/test_home.h"
#include "vx/testing/wait.h"
#include "vx/video/ffmpeg_run.h"

#include "tool_calls.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace vx::mcp;
using namespace vx::mcp::tools;
namespace fs = std::filesystem;

namespace {

// Each test gets its own home folder and two freshly encoded clips, then drives the tools through
// the inherited caller. Blocking tools are checked on their direct answer. Media jobs go through
// settled(), which submits, polls the status tool by taskId and hands back the last status. The
// token and public base set in SetUp are what the expected download links are made of.
struct MediaTools : ::testing::Test, vx::mcp::tools::testing::ToolCaller {
    // Must stay declared before clip and silent: members initialize in declaration order, and both
    // paths are built from home.root().
    vx::testing::TestHome home;
    fs::path clip = home.root() / "clip.mp4";    // 1 s, picture and sound
    fs::path silent = home.root() / "mute.mp4";  // 1 s, picture only

    void SetUp() override {
        vx::paths::testing::reset();
        server.token = "tok";
        ::setenv("VEXLUME_MCP_PUBLIC_BASE", "http://base:1", 1);
        // Ten 64x36 frames with a sine tone. Both sides are even because yuv420p halves them for
        // its colour planes.
        make({"-f", "lavfi", "-i", "testsrc2=s=64x36:r=10:d=1", "-f", "lavfi", "-i", "sine=r=16000:d=1", "-c:v",
              "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", clip.string()});
        // With no sound input the file has no audio track, which is what makes extraction from it
        // fail later.
        make({"-f", "lavfi", "-i", "testsrc2=s=64x36:r=10:d=1", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
              "yuv420p", silent.string()});
    }
    void TearDown() override {
        // Jobs may outlive a test body, such as the two proxies the first test submits without
        // waiting. They have to finish while the public base, the paths and the home folder are
        // still in place.
        EXPECT_TRUE(vx::app::wait_background_idle(vx::testing::work_limit()));
        ::unsetenv("VEXLUME_MCP_PUBLIC_BASE");
        vx::paths::testing::reset();
    }
    // Returns void because ASSERT_TRUE needs it. A failure while SetUp runs is fatal, so gtest
    // skips the test body instead of running it without clips.
    void make(std::vector<std::string> args) {
        std::vector<std::string> argv{vx::app::ffmpeg::ffmpeg_command(), "-v", "error", "-y"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = vx::app::video::run_ffmpeg(argv);
        ASSERT_TRUE(r) << r.error().err;
    }
    // Submits and waits for the job's end; the last status.
    vx::Json settled(std::string_view tool, const vx::Json& args) {
        // A refused submission is recorded as a failure and yields null JSON, since there is no
        // taskId to poll.
        auto submitted = call(tool, args);
        EXPECT_TRUE(submitted) << submitted.error();
        if (!submitted) return {};
        vx::Json status;
        EXPECT_TRUE(vx::testing::wait_until(
            [&] {
                // Each poll overwrites status, so after a timeout the caller still gets the last
                // "running" answer to report.
                status = *call("vexlume_media_status", {{"taskId", (*submitted)["taskId"]}});
                return status["state"] != "running";
            }));
        return status;
    }
};

}  // namespace

TEST_F(MediaTools, SubmissionsAndTheirRefusals) {
    const std::string missing = (home.root() / "none.mp4").string();
    struct Case {
        std::string tool;
        vx::Json args;
        std::string outcome;
    };
    // The order of checks shows in the case with both a missing file and a bad width: the file is
    // reported. A wrongly typed path (3) counts as a missing parameter. Widths must be JSON
    // integers, so 720.0 and "720" are refused like 640.5, while 4294967296 (2^32) is an integer
    // but too large.
    for (
        const Case& c : std::vector<Case>{
            {"vexlume_transcribe", {}, "缺少参数 audio_path"},
            {"vexlume_transcribe", {{"audio_path", missing}}, "音频文件不存在: " + missing},
            {"vexlume_extract_audio", {{"video_path", 3}}, "缺少参数 video_path"},
            {"vexlume_extract_audio", {{"video_path", missing}}, "视频文件不存在: " + missing},
            {"vexlume_preview_proxy", {{"input", missing}, {"max_width", "x"}}, "视频文件不存在: " + missing},
            {"vexlume_preview_proxy", {{"input", clip.string()}, {"max_width", 4294967296}}, "max_width 太大"},
            {"vexlume_preview_proxy", {{"input", clip.string()}, {"max_width", -1}}, "max_width 必须是整数"},
            {"vexlume_preview_proxy", {{"input", clip.string()}, {"max_width", 640.5}}, "max_width 必须是整数"},
            {"vexlume_preview_proxy", {{"input", clip.string()}, {"max_width", 720.0}}, "max_width 必须是整数"},
            {"vexlume_preview_proxy", {{"input", clip.string()}, {"max_width", "720"}}, "max_width 必须是整数"},
            {"vexlume_media_status", {}, "缺少参数 taskId"},
            {"vexlume_media_status",
             {{"taskId", "never"}},
             R"({"taskId":"never","state":"unknown","message":"查不到这个任务：媒体任务是内存态，服务重启过就会丢。产物文件仍在，重新提交即可。"})"},
        })
        EXPECT_EQ(text(c.tool, c.args), c.outcome) << c.tool << " " << c.args.dump();
    // Has to come before the submissions below, which do add tasks: it shows that a refusal leaves
    // none behind.
    EXPECT_TRUE(server.media_tasks->tasks.empty());

    // The same input twice: two tasks; a folder passes the check and the job decides.
    auto first = call("vexlume_preview_proxy", {{"input", clip.string()}, {"max_width", 0}});
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)["state"], "running");
    EXPECT_EQ((*first)["pollIntervalMs"], 1000);
    EXPECT_EQ((*first)["statusTool"], "vexlume_media_status");
    EXPECT_EQ((*first)["message"], "已提交。每 1–2 秒调用 vexlume_media_status(taskId) 直到 state=done 或 failed");
    const std::string id = (*first)["taskId"];
    EXPECT_EQ(id.size(), 36u);
    // A null max_width is accepted, as 0 was above, although -1 is refused.
    auto second = call("vexlume_preview_proxy", {{"input", clip.string()}, {"max_width", nullptr}});
    ASSERT_TRUE(second);
    EXPECT_NE((*second)["taskId"], id);
    const vx::Json folder = settled("vexlume_transcribe", {{"audio_path", home.root().string()}});
    EXPECT_EQ(folder["state"], "failed");
}

TEST_F(MediaTools, JobsSettleWithTheirResultAndLink) {
    const vx::Json audio = settled("vexlume_extract_audio", {{"video_path", clip.string()}});
    // Fatal, because the lines below read result.path, and a failed job's status has no result.
    ASSERT_EQ(audio["state"], "done") << audio.dump();
    EXPECT_EQ(audio["kind"], "extract_audio");
    EXPECT_EQ(audio["message"], "完成");
    EXPECT_FALSE(audio.contains("error"));
    const std::string wav = audio["result"]["path"];
    EXPECT_EQ(fs::path(wav).filename(), "clip.wav");
    EXPECT_TRUE(fs::exists(wav));
    // Public base, route, file name, then the server's token as the query.
    EXPECT_EQ(audio["result"]["url"], "http://base:1/media/audio/clip.wav?token=tok");
    // Measured to the status call, not to the job's end.
    const auto before = audio["elapsedMs"].get<std::uint64_t>();
    // Polls until the value grows, since two calls within the same millisecond could report equal
    // times.
    EXPECT_TRUE(vx::testing::wait_until([&] {
        return (*call("vexlume_media_status", {{"taskId", audio["taskId"]}}))["elapsedMs"].get<std::uint64_t>() >
               before;
    }));
    // Without a public base there is no link.
    ::unsetenv("VEXLUME_MCP_PUBLIC_BASE");
    // The same finished task loses its url, so the link is made at each status call and not stored
    // with the result. The base is set again afterwards because the proxy check needs it.
    EXPECT_FALSE((*call("vexlume_media_status", {{"taskId", audio["taskId"]}}))["result"].contains("url"));
    ::setenv("VEXLUME_MCP_PUBLIC_BASE", "http://base:1", 1);

    const vx::Json proxy = settled("vexlume_preview_proxy", {{"input", clip.string()}, {"max_width", 100}});
    ASSERT_EQ(proxy["state"], "done") << proxy.dump();
    EXPECT_TRUE(proxy["result"]["url"].get<std::string>().starts_with("http://base:1/media/proxy/")) << proxy.dump();
    // An image is its own preview, with no link.
    const fs::path png = home.root() / "still.png";
    make({"-f", "lavfi", "-i", "color=c=red:s=8x8", "-frames:v", "1", png.string()});
    const vx::Json image = settled("vexlume_preview_proxy", {{"input", png.string()}});
    // Comparing the whole object also proves that no url key is present.
    EXPECT_EQ(image["result"], (vx::Json{{"path", png.string()}}));

    // A failing operation still submits; the status carries its text.
    const vx::Json mute = settled("vexlume_extract_audio", {{"video_path", silent.string()}});
    EXPECT_EQ(mute["state"], "failed");
    EXPECT_EQ(mute["message"], "失败");
    EXPECT_FALSE(mute.contains("result"));
    EXPECT_TRUE(mute["error"]["message"].get<std::string>().starts_with("提取音频失败（视频可能无音轨）"))
        << mute.dump();
}

TEST_F(MediaTools, ProbeAndFrameAnalysis) {
    const std::string missing = (home.root() / "none.mp4").string();
    EXPECT_EQ(text("vexlume_probe_video", {}), "缺少参数 path");
    EXPECT_EQ(text("vexlume_probe_video", {{"path", missing}}), "视频文件不存在: " + missing);
    auto probed = call("vexlume_probe_video", {{"path", clip.string()}});
    ASSERT_TRUE(probed) << probed.error();
    EXPECT_EQ((*probed)["path"], clip.string());
    // AAC sound comes in frames of 1024 samples, 64 ms each at 16 kHz, so the file's length need
    // not be exactly one second.
    EXPECT_NEAR((*probed)["duration"].get<double>(), 1.0, 0.1);

    EXPECT_EQ(text("vexlume_analyze_frame", {{"time", 0}}), "缺少参数 video");
    // A number given as a string is not converted; it counts as missing.
    EXPECT_EQ(text("vexlume_analyze_frame", {{"video", clip.string()}, {"time", "0.5"}}), "缺少参数 time");
    auto early = call("vexlume_analyze_frame", {{"video", clip.string()}, {"time", -3}});
    ASSERT_TRUE(early) << early.error();
    // A negative time is taken as the start of the clip: the whole answer equals that for time 0.
    EXPECT_EQ(*early, *call("vexlume_analyze_frame", {{"video", clip.string()}, {"time", 0}}));
    for (const char* key : {"r", "g", "b", "luma"}) EXPECT_EQ((*early)[key].size(), 256u) << key;
    EXPECT_EQ((*early)["wave"].size(), 64u);
    // 30 s lies past the end of the one-second clip; the message prints the time with two
    // decimals.
    EXPECT_EQ(text("vexlume_analyze_frame", {{"video", clip.string()}, {"time", 30}}),
              "无法从 30.00s 截取画面（可能超出视频时长）");
}
