// LTX-2 video tasks end to end: the stand-in LTX-2 worker (and the prompt
// worker for auto-optimisation) installed where the program looks, replies
// scripted through their control file, the task record polled until it
// settles and the worker's received lines read back from its record.
#include "vx/ltx2/ltx2_tasks.h"

#include "vx/dispatch/dispatch.h"
#include "vx/dispatch/invoke.h"
#include "vx/events/events.h"
#include "vx/flow/workers/worker_slot.h"
#include "vx/paths.h"
#include "vx/process.h"
#include "vx/standin/standin_testing.h"
#include "vx/testing/test_home.h"
#include "vx/testing/wait.h"
#include "vx/worker_task/worker_paths.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vx::app::ltx2 {
namespace {

namespace fs = std::filesystem;
using records::Ltx2Task;
using ::testing::StartsWith;

constexpr std::string_view kLtx2 = "vexlume-ltx2-worker";
constexpr std::string_view kPrompt = "vexlume-prompt-worker";

// A request that passes the checks with a tiny one-frame picture; tests then change just the
// fields they are about.
Ltx2Request small(std::string prompt = "海边的灯塔") {
    Ltx2Request r;
    r.prompt = std::move(prompt);
    r.width = 64;
    r.height = 48;
    r.frames = 1;
    return r;
}

// Frames of a video as ffprobe counts them, or -1.
int frame_count(const fs::path& video) {
    ProcessOptions o;
    o.argv = {"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
              "stream=nb_read_frames,width,height", "-of", "csv=p=0", video.string()};
    auto p = Process::start(std::move(o));
    // A process that could not be started is turned into a failed wait, so the one check below
    // covers both cases.
    auto out = p ? p->collect() : std::unexpected(WaitError::Stopped);
    // ffprobe prints the frame count last, so a line "64,48,9" gives 9: the text after the last
    // comma is what is converted.
    return out && out->status.success() ? std::atoi(out->out.substr(out->out.rfind(',') + 1).c_str()) : -1;
}

// The home is declared first and therefore destroyed last, after the kernel and the task table.
struct Ltx2Tasks : ::testing::Test {
    vx::testing::TestHome home;
    kernel::Kernel kernel;
    Ltx2State tasks;
    void SetUp() override {
        vx::paths::testing::reset();
        vx::standin::install_role(kLtx2, worker_task::ltx2_worker_default_path());
        vx::standin::install_role(kPrompt, worker_task::prompt_worker_default_path());
        configure("");
    }
    void TearDown() override {
        // Background tasks still work inside the test home, so they must have ended before the
        // fixture and its folders go away.
        wait_background_idle(vx::testing::work_limit());
        vx::paths::testing::reset();
    }
    // Takes the raw lines of the [ltx2] section, rewrites the whole file and loads a fresh kernel
    // from it. It can be called again within a test; the task table is kept.
    void configure(const std::string& ltx2_section) {
        const fs::path file = home.root() / "config.toml";
        vx::testing::write_file(file, fmt::format("[db]\npath = \"{}\"\n[ltx2]\n{}\n",
                                                  (home.root() / "data.db").string(), ltx2_section));
        kernel = kernel::Kernel();
        // A failed ASSERT leaves just this function, so the calling test would carry on after it.
        ASSERT_TRUE(kernel.init(file));
    }
    // For requests that should be accepted: a refusal is reported as a test failure and gives an
    // empty id.
    std::string start(const Ltx2Request& r) {
        auto reply = generate_ltx2(kernel, tasks, r);
        EXPECT_TRUE(reply) << reply.error();
        return reply ? (*reply)["taskId"].get<std::string>() : std::string();
    }
    // A settled record is not enough, because an error reply marks the task failed while its
    // worker may still be running. Waiting for the background count to reach zero as well means
    // that the worker's record is complete when a test reads it. The count covers all tasks, not
    // just this one.
    Ltx2Task settled(const std::string& id) {
        std::optional<Ltx2Task> r;
        EXPECT_TRUE(vx::testing::wait_until([&] {
            r = tasks.find(id);
            return r && r->status != "running" && vx::app::background_tasks() == 0;
        }));
        return r.value_or(Ltx2Task{});
    }
    Ltx2Task run(const Ltx2Request& r) { return settled(start(r)); }
    // For "stdin" the result holds the received lines themselves, for other kinds the whole
    // events. The record grows over all runs of a test, so later runs are found at higher indexes.
    std::vector<vx::Json> events(std::string_view role, std::string_view kind) {
        std::vector<vx::Json> out;
        for (auto& e : vx::standin::read_record(role))
            if (e.value("event", "") == kind) out.push_back(kind == "stdin" ? e["line"] : e);
        return out;
    }
    // Sets the control file's entry role -> cmd to the entry's JSON.
    vx::Json control = vx::Json::object();
    // Entries add up in control and the whole object is written each time, so scripting one role
    // leaves the other's entry in place, while a second call for the same command replaces the
    // first.
    void script(std::string_view role, const char* cmd, const char* entry) {
        control[std::string(role)][cmd] = vx::json::parse(entry).value();
        vx::standin::write_control(control);
    }
    // The path is spelled out instead of being taken from task_work_dir, so that a changed folder
    // layout makes the tests fail.
    std::string log_of(const std::string& id) {
        return (home.data_home() / "output/ltx2_work" / id / "stderr.log").string();
    }
};

// The jobs are compared as written text, so the order of the keys is tested along with their
// values. The blanks around the prompt must survive.
TEST(Ltx2Job, FormsAndDefaults) {
    Ltx2Request only;
    only.prompt = " 灯塔 ";
    EXPECT_EQ(vx::json::write(ltx2_job(only, "/o/v.mp4")),
              R"({"cmd":"t2v","prompt":" 灯塔 ","negative_prompt":"","width":1024,"height":1536,"frames":121,)"
              R"("steps":8,"guidance_scale":3.0,"source_image":null,"strength":null,"loras":[],"output":"/o/v.mp4"})");
    Ltx2Request chain = only;
    chain.segments = 3;
    // Strength and loras are set here although the expected chain line has neither, which shows
    // that they are left out.
    chain.strength = 0.5;
    chain.loras = {"a.safetensors"};
    // The NaN must come out as null and must not fall back to 3.0.
    chain.guidance = std::nan("");
    chain.sourceImage = "/i.png";
    EXPECT_EQ(vx::json::write(ltx2_job(chain, "")),
              R"({"cmd":"chain","prompt":" 灯塔 ","negative_prompt":"","width":1024,"height":1536,"frames":121,)"
              R"("segments":3,"motion_tail":17,"steps":8,"guidance_scale":null,"source_image":"/i.png","output":""})");
    const std::pair<std::optional<uint32_t>, const char*> forms[] = {
        {std::nullopt, "t2v"}, {0, "t2v"}, {1, "t2v"}, {2, "chain"}, {9, "chain"}};
    for (const auto& [segments, cmd] : forms) {
        chain.segments = segments;
        // In a failure message 99 stands for an absent count.
        EXPECT_EQ(ltx2_job(chain, "")["cmd"], cmd) << segments.value_or(99);
    }
}

TEST_F(Ltx2Tasks, AVideoTaskFromStartToEnd) {
    Ltx2Request r = small();
    r.frames = 9;
    auto reply = generate_ltx2(kernel, tasks, r);
    ASSERT_TRUE(reply) << reply.error();
    const std::string id = (*reply)["taskId"];
    const std::string video = worker_task::ltx2_default_output_path(id);
    // The doubled braces are fmt escapes for single ones. The path goes through the JSON writer so
    // that it is quoted the same way as in the reply.
    EXPECT_EQ(vx::json::write(*reply), fmt::format(R"({{"taskId":"{}","status":"running","phase":"启动中",)"
                                                   R"("videoPath":{},"error":null}})",
                                                   id, vx::json::write(video)));
    // The default file name carries the first eight characters of the task id.
    EXPECT_EQ(video, (home.data_home() / "output" / ("ltx2_" + id.substr(0, 8) + ".mp4")).string());
    const Ltx2Task done = settled(id);
    EXPECT_EQ(done.status, "completed") << done.error.value_or("");
    EXPECT_EQ(done.phase, "完成");
    EXPECT_EQ(done.videoPath, video);
    EXPECT_EQ(frame_count(video), 9);
    EXPECT_EQ(get_ltx2_status(tasks, id), vx::to_json_value(done));
    EXPECT_EQ(get_ltx2_status(tasks, "nope"), vx::Json(nullptr));

    // One run receives three lines: init at 0, the job at 1 and shutdown at 2. The other tests
    // rely on these positions.
    const auto lines = events(kLtx2, "stdin");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(vx::json::write(lines[0]),
              vx::json::write(vx::Json{{"cmd", "init"}, {"model_dir", (home.data_home() / "models/ltx-2").string()}}));
    EXPECT_EQ(lines[1]["output"], video);
    EXPECT_EQ(lines[2], (vx::Json{{"cmd", "shutdown"}}));
    // at(0) throws when no start was recorded, which fails the test instead of reading past the
    // end.
    const vx::Json start = events(kLtx2, "start").at(0);
    EXPECT_EQ(start["cwd"], home.data_home().string());
    for (auto [name, value] : {std::pair{"VEXLUME_LTX2_GEMMA_DEVICE", "cpu"}, {"VEXLUME_LTX2_MAX_RESIDENT_GB", "12"},
                               {"VEXLUME_LTX_DEBUG_DISABLE_AUDIO_BRANCH", "1"},
                               {"VEXLUME_LTX2_DISABLE_AUDIO_CONDITIONING", "1"}})
        EXPECT_EQ(start["env"][name], value) << name;
    EXPECT_TRUE(fs::is_regular_file(log_of(id)));
}

TEST_F(Ltx2Tasks, ALongVideoJoinsItsSegments) {
    Ltx2Request r = small();
    r.segments = 3;
    r.frames = 17;
    r.motionTail = 9;
    r.outPath = "output/long.mp4";  // relative: the worker's, from the data home
    const Ltx2Task done = run(r);
    EXPECT_EQ(done.status, "completed") << done.error.value_or("");
    // The record keeps the relative path as it was sent, while the file itself is found below the
    // data home.
    EXPECT_EQ(done.videoPath, "output/long.mp4");
    // 24 equals 3 × (17 − 9), against the 51 frames of three whole segments.
    EXPECT_EQ(frame_count(home.data_home() / "output/long.mp4"), 24);
    const vx::Json job = events(kLtx2, "stdin").at(1);
    EXPECT_EQ(job["cmd"], "chain");
    EXPECT_EQ(job["motion_tail"], 9);
}

TEST_F(Ltx2Tasks, RefusedBeforeATaskExists) {
    EXPECT_EQ(generate_ltx2(kernel, tasks, small(" \t")).error(), "提示词不能为空");
    Ltx2Request r = small();
    // The file is never created, so the prompt check passes and the image check refuses.
    r.sourceImage = (home.data_home() / "none.png").string();
    EXPECT_EQ(generate_ltx2(kernel, tasks, r).error(), "参考图不存在: " + *r.sourceImage);

    configure("worker_path = \"\"");  // empty: the default, which is there
    const std::string ok = start(small());
    EXPECT_EQ(settled(ok).status, "completed");

    const std::string missing = (home.data_home() / "nowhere/ltx2").string();
    configure(fmt::format("worker_path = \"{}\"", missing));
    EXPECT_EQ(generate_ltx2(kernel, tasks, small()).error(),
              "未找到 ltx2 worker: " + missing + "（请先构建 worker/ltx2-worker）");
    // The single start belongs to the one accepted request; none of the refused ones launched a
    // worker.
    EXPECT_EQ(events(kLtx2, "start").size(), 1u);
}

TEST_F(Ltx2Tasks, AutoOptimisation) {
    // The scripted line is JSON inside a JSON string, hence the escaped quotes. It answers each
    // optimise request with a new prompt and a new negative prompt.
    script(kPrompt, "optimize", R"({"fail":"reply","line":"{\"output\":{\"text\":\"优化后\",\"negative\":\"糊\",\"slots\":{}}}"})");
    struct Case {
        std::optional<bool> on;
        std::optional<std::string> raw;
        std::string prompt;
        std::string want_prompt;  // sent to the worker, or the failure
        bool optimised;
    } cases[] = {
        {false, "原话", "原提示", "原提示", false},
        {true, "   ", "原提示", "原提示", false},
        {true, std::nullopt, "原提示", "原提示", false},
        {true, " 原话 ", "", "优化后", true},
    };
    // The worker reports an output without writing the video, so these tasks fail, yet their phase
    // has already moved on to "生成完成".
    script(kLtx2, "t2v", R"({"fail":"no_output"})");  // the job line is what counts here
    std::size_t jobs = 0, optimisations = 0;
    for (const auto& c : cases) {
        Ltx2Request r = small(c.prompt);
        r.autoOptimize = c.on;
        r.rawPrompt = c.raw;
        r.negativePrompt = "旧";
        EXPECT_EQ(run(r).phase, "生成完成");
        // Each run adds three lines, so the job of run n, counted from 0, is at 3n + 1: 1, 4, 7
        // and 10 for the four cases.
        const vx::Json job = events(kLtx2, "stdin").at(3 * jobs++ + 1);
        EXPECT_EQ(job["prompt"], c.want_prompt) << c.want_prompt;
        EXPECT_EQ(job["negative_prompt"], c.optimised ? "糊" : "旧");
        if (c.optimised) {
            // The optimiser's record is read in the same way, with the request as the second line
            // of three.
            const vx::Json request = events(kPrompt, "stdin").at(3 * optimisations++ + 1);
            // The raw text " 原话 " arrives trimmed, together with the negative prompt the request
            // came with.
            EXPECT_EQ(vx::json::write(request), R"({"cmd":"optimize","text":"原话","negative":"旧","seed":42})");
        }
        // Cases that are not optimised must not even start the prompt worker.
        EXPECT_EQ(events(kPrompt, "start").size(), optimisations);
    }

    Ltx2Request r = small("原提示");
    r.autoOptimize = true;
    r.rawPrompt = "原话";
    // The request has a usable prompt, but the optimiser's blank text replaces it before the
    // check, so the request is refused.
    script(kPrompt, "optimize", R"({"fail":"reply","line":"{\"output\":{\"text\":\"  \",\"slots\":{}}}"})");
    EXPECT_EQ(generate_ltx2(kernel, tasks, r).error(), "提示词不能为空");
    // A failure of the optimiser comes back in its own words and ends the request.
    script(kPrompt, "optimize", R"({"fail":"error","message":"模型未就绪"})");
    EXPECT_EQ(generate_ltx2(kernel, tasks, r).error(), "模型未就绪");
    // Four jobs have run by now; the two refusals above must not have added a start.
    EXPECT_EQ(events(kLtx2, "start").size(), jobs);
}

// How the worker's replies and its exit end a task.
TEST_F(Ltx2Tasks, WorkerOutcomes) {
    // In the first case the error reply ends the reading, so the output line after it changes
    // nothing, and the general text is used because no message came with the error.
    struct Case {
        const char* control;  // the t2v entry
        std::optional<std::string> out_path;
        const char* status;
        const char* error;  // "log": the stderr.log text
    } cases[] = {
        {R"({"fail":"reply","lines":["x","{\"status\":\"error\"}","{\"output\":\"a\"}"]})", std::nullopt, "failed",
         "worker 内部错误"},
        {R"({"fail":"error","message":"显存不足"})", std::nullopt, "failed", "显存不足"},
        {R"({"fail":"reply","lines":["[1]","{\"status\":\"ready\"}"]})", std::nullopt, "failed", "log"},
        {R"({"fail":"exit"})", std::nullopt, "failed", "log"},
        // An output line without the video, and an empty outPath, do not complete.
        {R"({"fail":"no_output"})", std::nullopt, "failed", "log"},
        {R"({})", "", "failed", "log"},
        {R"({"fail":"reply","line":"{\"output\":null}\r","no_newline":true})", std::nullopt, "failed", "log"},
        {R"({"flood":30000})", std::nullopt, "completed", nullptr},
    };
    for (const auto& c : cases) {
        script(kLtx2, "t2v", c.control);
        Ltx2Request r = small();
        r.outPath = c.out_path;
        const std::string id = start(r);
        const Ltx2Task done = settled(id);
        EXPECT_EQ(done.status, c.status) << c.control;
        // A null error means that none is expected. This has to be tested first, since a
        // string_view must not be built from a null pointer.
        if (!c.error) {
            EXPECT_EQ(done.error, std::nullopt) << c.control;
        } else if (std::string_view(c.error) == "log") {
            EXPECT_EQ(done.error, "worker 未返回有效结果，详情见 " + log_of(id)) << c.control;
        } else {
            EXPECT_EQ(done.error, c.error) << c.control;
        }
        // The failed task keeps the phase that the output line gave it.
        if (std::string_view(c.control).find("no_output") != std::string_view::npos) {
            EXPECT_EQ(done.phase, "生成完成");
        }
        EXPECT_EQ(events(kLtx2, "exit").size(), events(kLtx2, "start").size()) << "the exit is awaited";
    }
}

TEST_F(Ltx2Tasks, ASecondTaskWaitsForTheGpu) {
    const fs::path go = home.root() / "go";  // the first worker's job holds until it exists
    // The temporary string lives until the call has returned, so passing its c_str() is valid.
    script(kLtx2, "t2v", vx::json::write(vx::Json{{"until", go.string()}}).c_str());
    const std::string first = start(small());
    // The first worker must be running before the second task is started; otherwise either of them
    // could take the GPU first.
    ASSERT_TRUE(vx::testing::wait_until([&] { return events(kLtx2, "start").size() == 1; }));
    const std::string second = start(small());
    // Once the gate counts one waiter, the second task is known to be queued, and the checks below
    // do not depend on timing.
    ASSERT_TRUE(vx::testing::wait_until([] { return gpu_gate()->waiting() == 1; }));
    auto waiting = tasks.find(second);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->status, "running");
    EXPECT_EQ(waiting->phase, "启动中");
    EXPECT_EQ(events(kLtx2, "start").size(), 1u);
    // The scripted condition holds for the second job too, but by then the file exists and it does
    // not wait.
    vx::testing::write_file(go, "");
    // settled() waits until no background task is left, so the second task has ended as well when
    // this returns.
    EXPECT_EQ(settled(first).status, "completed");
    EXPECT_EQ(settled(second).status, "completed");
    std::vector<std::string> order;
    for (auto& e : vx::standin::read_record(kLtx2))
        if (e["event"] != "stdin") order.push_back(e["event"]);
    // Strict alternation shows that the second worker started after the first had exited.
    EXPECT_EQ(order, (std::vector<std::string>{"start", "exit", "start", "exit"}));
}

TEST_F(Ltx2Tasks, ThroughTheDispatcher) {
    restart_dispatcher(kernel);
    EXPECT_EQ(invoke("get_ltx2_status", {{"taskId", "nope"}}), vx::Json(nullptr));
    // The request is nested under "params", the name its row binds it to.
    auto r = invoke("generate_ltx2", {{"params", {{"prompt", "塔"}, {"width", 64}, {"height", 48}, {"frames", 1}}}});
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(vx::testing::wait_until([&] {
        auto s = invoke("get_ltx2_status", {{"taskId", (*r)["taskId"]}});
        return s && (*s)["status"] == "completed";
    }));
    EXPECT_THAT(invoke("generate_ltx2", {{"params", {{"prompt", " "}}}}).error(), "提示词不能为空");
    // The status can read completed shortly before the background task returns, so idleness is
    // awaited before the dispatcher is stopped.
    wait_background_idle(vx::testing::work_limit());
    stop_dispatcher();
}

}  // namespace
}  // namespace vx::app::ltx2
