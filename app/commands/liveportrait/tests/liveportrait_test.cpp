// LivePortrait animation tasks: the command line, the array form of the
// request, the checks in their order, one portrait animated by the stand-in
// worker with its progress shown while it runs, and an exit code in the
// failure.
#include "vx/liveportrait/liveportrait_tasks.h"

#include "vx/dispatch/dispatch.h"
#include "vx/dispatch/invoke.h"
#include "vx/process.h"
#include "vx/standin/task_testing.h"
#include "vx/worker_task/worker_paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vx::app::liveportrait {
namespace {

namespace fs = std::filesystem;
using records::LivePortraitTask;

constexpr std::string_view kRole = "vexlume-liveportrait-worker";

struct LivePortrait : worker_task::testing::TaskFixture {
    LivePortraitState tasks;
    std::string source, driving;
    void SetUp() override {
        TaskFixture::SetUp();
        vx::standin::install_role(kRole, worker_task::task_worker_exe(kernel, "liveportrait"));
        source = (home.data_home() / "face.png").string();
        driving = (home.data_home() / "drive.mp4").string();
        ProcessOptions o;
        // Makes a real image of one red 64x48 frame; the driving video below is just one byte.
        // This needs ffmpeg on the machine.
        o.argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=red:s=64x48", "-frames:v", "1", source};
        auto p = Process::start(std::move(o));
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs without its
        // source image.
        ASSERT_TRUE(p && p->wait()->success());
        vx::testing::write_file(driving, "d");
    }
    // Returns a fresh request each time, so a test can spoil its copy without affecting later
    // ones.
    LivePortraitRequest request() {
        LivePortraitRequest r;
        r.sourcePath = source;
        r.drivingPath = driving;
        return r;
    }
};

TEST(LivePortraitArgs, CommandLine) {
    LivePortraitRequest r;
    r.sourcePath = "s.png";
    r.drivingPath = "d.mp4";
    EXPECT_EQ(liveportrait_args(r, "o.mp4", "/w"), (std::vector<std::string>{"--run", "s.png", "d.mp4", "o.mp4", "--fps",
                                                                             "0", "--max-frames", "0", "--work", "/w"}));
}

TEST_F(LivePortrait, ChecksAndTheArrayForm) {
    LivePortraitRequest r = request();
    // Both paths are bad, yet the source is reported. An empty driving path then fails too, with
    // nothing after the colon.
    r.sourcePath = "/none.png";
    r.drivingPath = "";
    EXPECT_EQ(generate_liveportrait(kernel, tasks, r).error(), "源图不存在: /none.png");
    r.sourcePath = source;
    EXPECT_EQ(generate_liveportrait(kernel, tasks, r).error(), "驱动视频不存在: ");

    restart_dispatcher(kernel);
    // The array form needs exactly five elements: one is too few, and the six in the next call are
    // too many.
    EXPECT_THAT(invoke("generate_liveportrait", {{"params", vx::Json::array({source})}}).error(),
                ::testing::HasSubstr("struct LivePortraitRequest with 5 elements"));
    EXPECT_FALSE(invoke("generate_liveportrait", {{"params", {source, driving, nullptr, 25, 100, 1}}}));
    EXPECT_FALSE(invoke("generate_liveportrait", {{"params", {{"sourcePath", "/none"}, {"drivingPath", driving},
                                                              {"fps", 25.0}}}}));
    // The elements are source, driving, output, frame rate and frame limit. The null output
    // selects the default folder and a name built from the task id.
    auto reply = invoke("generate_liveportrait", {{"params", {source, driving, nullptr, 25, 10}}});
    ASSERT_TRUE(reply) << reply.error();
    const std::string id = (*reply)["taskId"];
    const vx::Json done = settled_reply("get_liveportrait_status", id);
    EXPECT_EQ(done["status"], "completed") << done;
    EXPECT_EQ(done["outPath"], (home.data_home() / "output" / ("liveportrait_" + id.substr(0, 8) + ".mp4")).string());
    EXPECT_GT(fs::file_size(done["outPath"].get<std::string>()), 0u);
    const vx::Json argv = events(kRole, "start").at(0)["argv"];
    // Index 0 is the program, so the values after --fps and --max-frames are at 6 and 8.
    EXPECT_EQ(argv[6], "25");
    EXPECT_EQ(argv[8], "10");
    stop_dispatcher();
}

TEST_F(LivePortrait, ProgressThenTheExit) {
    script(kRole, "run", R"({"hold":true})");
    auto reply = generate_liveportrait(kernel, tasks, request());
    ASSERT_TRUE(reply) << reply.error();
    const std::string id = (*reply)["taskId"];
    const fs::path work = worker_task::task_work_dir("liveportrait", id);
    // Waiting for the last phase keeps the worker from replacing the progress file written next.
    ASSERT_TRUE(vx::testing::wait_until([&] { return get_liveportrait_status(tasks, id)["phase"] == "完成"; }));
    vx::testing::write_file(work / "progress.json", R"({"progress":0.42,"phase":"infer"})");
    EXPECT_EQ(get_liveportrait_status(tasks, id)["phase"], "逐帧动画推理");
    vx::testing::write_file(work / "release", "");
    EXPECT_EQ(settled(tasks, id).status, "completed");

    // The new script replaces the hold, so this second run ends by itself with code 3.
    script(kRole, "run", R"({"fail":"exit:3"})");
    reply = generate_liveportrait(kernel, tasks, request());
    ASSERT_TRUE(reply) << reply.error();
    const LivePortraitTask failed = settled(tasks, (*reply)["taskId"]);
    EXPECT_EQ(failed.error,
              fmt::format("LivePortrait 推理失败（退出码 3），详情见 {}",
                          (worker_task::task_work_dir("liveportrait", failed.taskId) / "stderr.log").string()));
    // The stored phase is still the starting one, as progress is laid over replies and not saved
    // in the record.
    EXPECT_EQ(failed.phase, "启动中");
}

}  // namespace
}  // namespace vx::app::liveportrait
