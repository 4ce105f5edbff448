// MuseTalk lip-sync tasks: the command line, the checks in their order (the
// decoder's before the files'), one task run by the stand-in worker with its
// progress shown while it runs, and an exit code in the failure.
#include "vx/musetalk/musetalk_tasks.h"

#include "vx/dispatch/dispatch.h"
#include "vx/dispatch/invoke.h"
#include "vx/standin/task_testing.h"
#include "vx/worker_task/worker_paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vx::app::musetalk {
namespace {

namespace fs = std::filesystem;
using records::LipSyncTask;

constexpr std::string_view kRole = "vexlume-musetalk-worker";

// Gives each test its own task state and a request whose two input files exist. The files hold one
// byte each, enough for the existence checks.
struct MuseTalk : worker_task::testing::TaskFixture {
    MuseTalkState tasks;
    MuseTalkRequest request;
    void SetUp() override {
        TaskFixture::SetUp();
        // The base SetUp has to run first, because the kernel and the data home used from here on
        // come from it.
        vx::standin::install_role(kRole, worker_task::task_worker_exe(kernel, "musetalk"));
        request.videoPath = (home.data_home() / "in.mp4").string();
        request.audioPath = (home.data_home() / "in.wav").string();
        vx::testing::write_file(request.videoPath, "v");
        vx::testing::write_file(request.audioPath, "a");
    }
};

TEST(MuseTalkArgs, CommandLine) {
    MuseTalkRequest r;
    r.videoPath = "v.mp4";
    r.audioPath = "a.wav";
    EXPECT_EQ(musetalk_args(r, "o.mp4", "/w"),
              (std::vector<std::string>{"--run", "v.mp4", "a.wav", "o.mp4", "--fps", "25", "--extra-margin", "10",
                                        "--expand", "1.5", "--mode", "jaw", "--left-cheek", "90", "--right-cheek",
                                        "90", "--bbox-smooth", "0.8", "--work", "/w"}));
    // A negative margin keeps its sign, a whole real prints without a fraction, and a tiny float
    // prints in plain decimals rather than as 1e-07. The indexes point at the values, one past
    // their flags: 7 follows "--extra-margin" at 6.
    r.extraMargin = -5;
    r.expand = 2;
    r.bboxSmooth = 1e-7f;
    const auto args = musetalk_args(r, "", "");
    EXPECT_EQ(args[7], "-5");
    EXPECT_EQ(args[9], "2");
    EXPECT_EQ(args[17], "0.0000001");
}

TEST_F(MuseTalk, ChecksInOrder) {
    const std::string video = request.videoPath, audio = request.audioPath;
    // All three fields are wrong at once and are then repaired one at a time, so each expected
    // error shows which check comes next: video, audio, mode.
    request.parsingMode = "Jaw";
    request.videoPath = "/none.mp4";
    request.audioPath = "/none.wav";
    EXPECT_EQ(generate_musetalk(kernel, tasks, request).error(), "视频文件不存在: /none.mp4");
    request.videoPath = video;
    EXPECT_EQ(generate_musetalk(kernel, tasks, request).error(), "音频文件不存在: /none.wav");
    request.audioPath = audio;
    // The mode is matched exactly, so a capital, a trailing space and an empty text are each
    // refused.
    for (const char* mode : {"Jaw", "jaw ", ""})  {
        request.parsingMode = mode;
        EXPECT_EQ(generate_musetalk(kernel, tasks, request).error(), fmt::format("parsing_mode 只支持 jaw / raw: {}", mode));
    }
    // None of the refused requests may have started a worker.
    EXPECT_TRUE(events(kRole, "start").empty());

    // From here the requests go in as JSON through the dispatcher, so decoding is tested as well.
    restart_dispatcher(kernel);
    for (const char* bad : {R"({"fps":25.0})", R"({"leftCheekWidth":-1})", R"({"rightCheekWidth":1.5})",
                            R"({"extraMargin":1.5})"}) {
        vx::Json params = vx::json::parse(bad).value();
        // The files are missing too. An error that does not name the missing video therefore shows
        // that the decoder refused the value before the file checks ran.
        params["videoPath"] = "/none.mp4";
        params["audioPath"] = "/none.wav";
        auto r = invoke("generate_musetalk", {{"params", params}});
        ASSERT_FALSE(r) << bad;
        EXPECT_THAT(r.error(), ::testing::Not(::testing::HasSubstr("视频文件不存在"))) << bad;
    }
    // Integers are reals for expand and bboxSmooth; "raw" is a mode.
    auto r = invoke("generate_musetalk", {{"params", {{"videoPath", video}, {"audioPath", audio}, {"expand", 2},
                                                      {"bboxSmooth", 1}, {"parsingMode", "raw"}}}});
    ASSERT_TRUE(r) << r.error();
    const vx::Json done = settled_reply("get_musetalk_status", (*r)["taskId"]);
    EXPECT_EQ(done["status"], "completed") << done;
    // The recorded argv begins with the program, so each index is one higher than in
    // musetalk_args: expand is 10 here and 9 there.
    const vx::Json argv = events(kRole, "start").at(0)["argv"];
    EXPECT_EQ(argv[10], "2");
    EXPECT_EQ(argv[12], "raw");
    EXPECT_EQ(argv[18], "1");
    stop_dispatcher();
}

TEST_F(MuseTalk, ProgressThenTheExit) {
    // The held worker stays up until the "release" file appears, which leaves time to look at a
    // running task.
    script(kRole, "run", R"({"hold":true})");
    auto reply = generate_musetalk(kernel, tasks, request);
    ASSERT_TRUE(reply) << reply.error();
    const std::string id = (*reply)["taskId"];
    const fs::path work = worker_task::task_work_dir("musetalk", id);
    ASSERT_TRUE(vx::testing::wait_until([&] { return get_musetalk_status(tasks, id)["phase"] == "完成"; }));
    // Each status call sees the file as it is now: "infer" is shown as its Chinese phase text and
    // 0.42 passes through unchanged.
    vx::testing::write_file(work / "progress.json", R"({"progress":0.42,"phase":"infer"})");
    EXPECT_EQ(get_musetalk_status(tasks, id)["phase"], "口型推理");
    EXPECT_EQ(get_musetalk_status(tasks, id)["progress"], 0.42);
    vx::testing::write_file(work / "release", "");
    EXPECT_EQ(settled(tasks, id).status, "completed");

    // A second task on the same state, this time ending with exit code 3. The error must carry
    // that code and the path of stderr.log in the task's own work folder.
    script(kRole, "run", R"({"fail":"exit:3"})");
    reply = generate_musetalk(kernel, tasks, request);
    ASSERT_TRUE(reply) << reply.error();
    const LipSyncTask failed = settled(tasks, (*reply)["taskId"]);
    EXPECT_EQ(failed.error, fmt::format("MuseTalk 推理失败（退出码 3），详情见 {}",
                                        (worker_task::task_work_dir("musetalk", failed.taskId) / "stderr.log").string()));
    EXPECT_EQ(failed.progress, 0);
}

}  // namespace
}  // namespace vx::app::musetalk
