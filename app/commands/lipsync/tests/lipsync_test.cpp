// LatentSync lip-sync tasks end to end: the stand-in worker installed where
// the program looks, its exit scripted through the control file, the record
// polled until it settles, the command line read back from its record, and
// the status overlay of a running task's progress.json.
#include "vx/lipsync/lipsync_tasks.h"

#include "vx/dispatch/dispatch.h"
#include "vx/dispatch/invoke.h"
#include "vx/worker_task/oneshot_worker.h"
#include "vx/standin/task_testing.h"
#include "vx/worker_task/worker_paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

namespace vx::app::lipsync {
namespace {

namespace fs = std::filesystem;
using records::LipSyncTask;

constexpr std::string_view kRole = "vexlume-latentsync-worker";

// Adds the task table, a valid request and path helpers to the shared fixture. Tests change
// request in place, so one that breaks a path has to restore it before it expects a start to
// succeed.
struct LipSync : worker_task::testing::TaskFixture {
    LipSyncState tasks;
    LipSyncRequest request;
    void SetUp() override {
        TaskFixture::SetUp();
        vx::standin::install_role(kRole, worker_task::task_worker_exe(kernel, "latentsync"));
        request.videoPath = (home.data_home() / "in.mp4").string();
        request.audioPath = (home.data_home() / "in.wav").string();
        // One byte is enough: the command checks that the files are there, not that they hold real
        // media.
        vx::testing::write_file(request.videoPath, "v");
        vx::testing::write_file(request.audioPath, "a");
    }
    // Starts a task and returns its id, or "" after recording a test failure. EXPECT is used
    // because a gtest ASSERT can't stand in a function that returns a value.
    std::string start() {
        auto reply = generate_lipsync(kernel, tasks, request);
        EXPECT_TRUE(reply) << reply.error();
        return reply ? (*reply)["taskId"].get<std::string>() : std::string();
    }
    std::string work(const std::string& id) { return worker_task::task_work_dir("lipsync", id).string(); }
    // Built by hand to match the path shown in the failure texts, which the outcome test compares
    // in full.
    std::string log(const std::string& id) { return work(id) + "/stderr.log"; }
};

// The request sets just the two paths, so this also pins the defaults: 25 frames per second, 15
// steps, guidance 1.5.
TEST(LatentSyncArgs, CommandLine) {
    LipSyncRequest r;
    r.videoPath = "v.mp4";
    r.audioPath = "a.wav";
    EXPECT_EQ(latentsync_args(r, "o.mp4", "/w"),
              (std::vector<std::string>{"--run", "v.mp4", "a.wav", "o.mp4", "--fps", "25", "--steps", "15",
                                        "--guidance", "1.5", "--work", "/w"}));
    // Index 9 is the value after --guidance. Whole numbers lose their decimal point, and 1e-7 must
    // not appear in exponent form.
    const std::pair<double, const char*> guidance[] = {{2, "2"}, {7.5, "7.5"}, {0.1, "0.1"}, {3, "3"}, {1e-7, "0.0000001"}};
    for (auto [g, text] : guidance) {
        r.guidance = g;
        EXPECT_EQ(latentsync_args(r, "", "")[9], text);
    }
    // Zero steps is passed through as "0" at index 7, not replaced by the default.
    r.steps = 0;
    EXPECT_EQ(latentsync_args(r, "", "")[7], "0");
}

// Pins how a requested output path is resolved. A path with an extension is taken as the file;
// without one it is a folder, and a name made of the feature and the first eight characters of the
// id is added, here lipsync_0123abcd.mp4.
TEST(OneShotFrame, OutputPaths) {
    vx::testing::TestHome home;
    vx::paths::testing::reset();
    const fs::path dir = home.data_home() / "clips";
    fs::create_directories(dir);
    const std::string id = "0123abcd-0000-4000-8000-000000000000";
    const std::string name = "lipsync_0123abcd.mp4";
    const struct {
        std::optional<std::string> out;
        std::string want;
    } cases[] = {
        {std::nullopt, (home.data_home() / "output" / name).string()},
        {dir.string(), (dir / name).string()},                    // an existing folder
        {(dir / "new").string(), (dir / "new" / name).string()},  // a new name without extension
        {(dir / "out.mp4").string(), (dir / "out.mp4").string()},
        {(dir / ".mp4").string(), (dir / ".mp4" / name).string()},  // a leading dot is no extension
        {(dir / "..").string(), (dir / ".." / name).string()},
        {"", name},  // the bare name, relative to the worker's folder
    };
    for (const auto& c : cases) EXPECT_EQ(worker_task::resolve_task_out_path(c.out, "lipsync", id, "mp4"), c.want) << c.want;
    vx::paths::testing::reset();
}

// Follows one task with default settings through the immediate reply, the settled record, the
// status call and the worker's command line.
TEST_F(LipSync, ATaskFromStartToEnd) {
    auto reply = generate_lipsync(kernel, tasks, request);
    ASSERT_TRUE(reply) << reply.error();
    const std::string id = (*reply)["taskId"];
    const std::string out = (home.data_home() / "output" / ("lipsync_" + id.substr(0, 8) + ".mp4")).string();
    // Compared as written text, so the order of the keys and the form 0.0 are checked too, which a
    // comparison of Json values would miss.
    EXPECT_EQ(vx::json::write(*reply),
              fmt::format(R"({{"taskId":"{}","status":"running","progress":0.0,"phase":"启动中","videoPath":{},)"
                          R"("audioPath":{},"outPath":{},"error":null}})",
                          id, vx::json::write(request.videoPath), vx::json::write(request.audioPath),
                          vx::json::write(out)));
    const LipSyncTask done = settled(tasks, id);
    EXPECT_EQ(done.status, "completed") << done.error.value_or("");
    EXPECT_EQ(done.progress, 1);
    EXPECT_EQ(done.phase, "完成");
    EXPECT_GT(fs::file_size(out), 0u);
    EXPECT_EQ(get_lipsync_status(tasks, id), vx::to_json_value(done)) << "no overlay once it has ended";
    EXPECT_EQ(get_lipsync_status(tasks, "nope"), vx::Json(nullptr));

    // The recorded argv has the role name in front, so its indexes are one higher than those of
    // latentsync_args.
    const vx::Json start = events(kRole, "start").at(0);
    EXPECT_EQ(start["argv"], (vx::Json{kRole, "--run", request.videoPath, request.audioPath, out, "--fps", "25",
                                       "--steps", "15", "--guidance", "1.5", "--work", work(id)}));
    // The worker runs in the folder of the calling process, so relative paths are resolved from
    // there, not from its work folder.
    EXPECT_EQ(start["cwd"], fs::current_path().string());
    // What the worker prints while running ends up in the log that a failure message points to.
    EXPECT_NE(vx::testing::read_file(log(id)).find("step 4/4"), std::string::npos);
}

// How the worker's exit ends a task; a failure keeps the stored phase and progress.
TEST_F(LipSync, WorkerOutcomes) {
    // An ordinary exit gives its own number and a signal gives its negative, so signal 11 reads
    // -11. Exit 0 is not enough to succeed: without the video the task still fails.
    const struct {
        const char* run;  // the control entry
        const char* status;
        std::string error;  // {} is the log path
    } cases[] = {
        {R"({"fail":"exit:3"})", "failed", "口型同步失败（退出码 3），详情见 {}"},
        {R"({"fail":"signal","signal":11})", "failed", "口型同步失败（退出码 -11），详情见 {}"},
        {R"({"fail":"no_output"})", "failed", "worker 未返回有效结果，详情见 {}"},  // exit 0 without the video
        {R"({})", "completed", ""},
    };
    for (const auto& c : cases) {
        script(kRole, "run", c.run);
        const std::string id = start();
        const LipSyncTask done = settled(tasks, id);
        EXPECT_EQ(done.status, c.status) << c.run;
        // The completed case stops here, since the checks below hold for failures, which keep the
        // starting phase and progress.
        if (c.error.empty()) continue;
        EXPECT_EQ(done.error, fmt::format(fmt::runtime(c.error), log(id))) << c.run;
        EXPECT_EQ(done.phase, "启动中") << c.run;
        EXPECT_EQ(done.progress, 0) << c.run;
    }
    // Four cases and four start events: a failed run is not tried again.
    EXPECT_EQ(events(kRole, "start").size(), std::size(cases));
}

TEST_F(LipSync, ProgressOverlayWhileRunning) {
    script(kRole, "run", R"({"hold":true})");
    const std::string id = start();
    const fs::path progress = fs::path(work(id)) / "progress.json";
    // Waits until the held worker has reported its last phase, so that it doesn't write over the
    // progress files put in place below.
    ASSERT_TRUE(vx::testing::wait_until([&] {
        auto s = get_lipsync_status(tasks, id);
        return s["phase"] == "完成" && s["progress"] == 1.0;  // the worker's last phase, "done"
    }));
    // Progress and phase fall back separately. The text "0.9" is no number, so the stored 0 is
    // shown while the phase still comes from the file; an array or cut-off JSON gives both stored
    // values. A numeric 37 is shown as it is, not limited to 1.
    const struct {
        const char* file;
        double progress;
        const char* phase;
    } cases[] = {
        {R"({"progress":0.37,"phase":"denoise"})", 0.37, "去噪采样"},
        {R"({"progress":0.5,"phase":"restore"})", 0.5, "还原帧"},
        {R"({"progress":37,"phase":"warmup"})", 37, "warmup"},
        {R"({"progress":"0.9","phase":"Denoise"})", 0, "Denoise"},
        {R"([0.2])", 0, "启动中"},
        {R"({"progress":0.6)", 0, "启动中"},
    };
    for (const auto& c : cases) {
        vx::testing::write_file(progress, c.file);
        const vx::Json s = get_lipsync_status(tasks, id);
        EXPECT_EQ(s["progress"].get<double>(), c.progress) << c.file;
        EXPECT_EQ(s["phase"], c.phase) << c.file;
        EXPECT_EQ(s["status"], "running");
    }
    EXPECT_EQ(tasks.find(id)->phase, "启动中") << "the stored record is not changed";
    // The release file lets the held worker finish, after which the task settles as usual.
    vx::testing::write_file(fs::path(work(id)) / "release", "");
    EXPECT_EQ(settled(tasks, id).status, "completed");
}

TEST_F(LipSync, RefusedRequests) {
    const std::string video = request.videoPath, audio = request.audioPath;
    // Both files are missing at first, which proves that the video is checked before the audio.
    request.videoPath = (home.data_home() / "none.mp4").string();
    request.audioPath = (home.data_home() / "none.wav").string();
    EXPECT_EQ(generate_lipsync(kernel, tasks, request).error(), "视频文件不存在: " + request.videoPath);
    request.videoPath = video;
    EXPECT_EQ(generate_lipsync(kernel, tasks, request).error(), "音频文件不存在: " + request.audioPath);
    request.audioPath = audio;

    // A missing worker: the record is made and marked failed, its id never handed out.
    const std::string missing = (home.data_home() / "nowhere/latentsync").string();
    configure(fmt::format("[lipsync]\nworker_path = \"{}\"", missing));
    EXPECT_EQ(generate_lipsync(kernel, tasks, request).error(),
              "未找到 worker 二进制: " + missing + "（请先构建 worker/latentsync-worker）");
    configure("[lipsync]\nworker_path = \"\"");  // empty: the default, which is there
    EXPECT_EQ(settled(tasks, start()).status, "completed");
    // One start event in total: none of the refused requests reached a worker.
    EXPECT_EQ(events(kRole, "start").size(), 1u);
}

TEST_F(LipSync, ThroughTheDispatcher) {
    restart_dispatcher(kernel);
    // The decoder refuses wrong numbers before any file is looked at.
    for (const char* bad : {R"({"fps":24.0})", R"({"steps":-1})", R"({"fps":24.5})"}) {
        // The paths don't exist, so a request that got past the decoder would fail with the
        // missing-video text. Its absence shows that the number was refused first.
        vx::Json params = vx::json::parse(bad).value();
        params["videoPath"] = "/none.mp4";
        params["audioPath"] = "/none.wav";
        auto r = invoke("generate_lipsync", {{"params", params}});
        ASSERT_FALSE(r) << bad;
        EXPECT_THAT(r.error(), ::testing::Not(::testing::HasSubstr("视频文件不存在"))) << bad;
    }
    auto r = invoke("generate_lipsync", {{"params", {{"videoPath", request.videoPath}, {"audioPath", request.audioPath},
                                                     {"guidance", 3}}}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(settled_reply("get_lipsync_status", (*r)["taskId"])["status"], "completed");
    // Guidance sits at index 10 because argv[0] is the program; the JSON integer 3 is accepted and
    // written without decimals.
    EXPECT_EQ(events(kRole, "start").at(0)["argv"][10], "3");
    stop_dispatcher();
}

}  // namespace
}  // namespace vx::app::lipsync
