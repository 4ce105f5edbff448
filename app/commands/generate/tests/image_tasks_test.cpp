// Image tasks end to end: the stand-in FLUX worker installed where the
// program looks for it, replies scripted through its control file, and the
// task record polled until it settles.
#include "vx/generate/generate_messages.h"
#include "vx/generate/image_tasks.h"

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

#include <cmath>
#include <csignal>
#include <cstdlib>

namespace vx::app::generate {
namespace {

namespace fs = std::filesystem;
using records::ImageItem;
using records::ImageTask;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The same name selects the program to install, the section of the control file and the record to
// read back, so the tests must use it for all three.
constexpr std::string_view kFlux = "vexlume-flux-worker";

// Small on purpose of the checks: tests that compare image sizes expect exactly this 64 × 48.
T2IRequest t2i(std::string prompt = "a cat", uint32_t count = 1) {
    T2IRequest r;
    r.prompt = std::move(prompt);
    r.width = 64;
    r.height = 48;
    r.steps = 4;
    r.cfg_scale = 1;
    r.count = count;
    return r;
}

// Gives each test a fresh home and a fresh task table, and wraps the usual sequence: script the
// worker, start a task, wait until it has settled, look at the record. The home member is
// constructed before SetUp, so the path reset and the worker's installation happen with the test
// home already in place.
struct ImageTasks : ::testing::Test {
    vx::testing::TestHome home;
    ImageTaskState tasks;
    void SetUp() override {
        vx::paths::testing::reset();
        vx::standin::install_role(kFlux, worker_task::flux_worker_path());
    }
    void TearDown() override {
        // Background tasks must be finished before the fixture's members go away, since they still
        // write into the home.
        wait_background_idle(vx::testing::work_limit());
        vx::paths::testing::reset();
    }

    std::string start(const T2IRequest& r = t2i()) {
        auto reply = generate_image(tasks, r);
        // The error is read only when the check fails, because the streamed part of a gtest
        // expectation is not evaluated on success. A refused start then yields an empty id.
        EXPECT_TRUE(reply) << reply.error();
        return reply ? (*reply)["taskId"].get<std::string>() : std::string();
    }
    // The record once its task has ended.
    ImageTask settled(const std::string& id) {
        std::optional<ImageTask> r;
        // The status alone is not enough. An error reply marks the record failed while the worker
        // is still being wound down, and the last update in run_flux_worker may yet change it, so
        // the wait also asks that no background task is left.
        EXPECT_TRUE(vx::testing::wait_until([&] {
            r = tasks.find(id);
            return r && r->status != "running" && vx::app::background_tasks() == 0;
        }));
        // After a timeout the expectation has already failed; the caller gets the last record
        // seen, or a blank one if there was none.
        return r.value_or(ImageTask{});
    }
    ImageTask run(const T2IRequest& r = t2i()) { return settled(start(r)); }
    // A file the scripted replies can name.
    std::string image_file(const std::string& name) {
        const fs::path p = home.data_home() / "output" / name;
        // The content need not be a real picture. The task keeps a file for being present and not
        // empty, and these three bytes are enough.
        vx::testing::write_file(p, "png");
        return p.string();
    }
    std::string log_of(const std::string& id) {
        // Must follow the layout of task_work_dir("flux", id), since error texts are compared with
        // this path in them.
        return (home.data_home() / "output/flux_work" / id / "stderr.log").string();
    }
    void script(const std::vector<std::string>& lines) {
        // Scripts the "t2i" command alone; jobs with another command word are not affected by
        // these lines.
        vx::standin::write_control({{kFlux, {{"t2i", {{"fail", "reply"}, {"lines", lines}}}}}});
    }
};

TEST_F(ImageTasks, BlankPromptsAreRefusedAndOthersSentUntrimmed) {
    // The last entry holds an ideographic and a no-break space, so a trim that knew just the ASCII
    // blanks would let it through.
    for (const char* blank : {"", "   ", "\n\r\t ", "\u3000 \u00a0"}) {
        auto r = generate_image(tasks, t2i(blank));
        ASSERT_FALSE(r) << blank;
        EXPECT_EQ(r.error(), msg::kEmptyPrompt);
        I2IRequest i2i{blank, "x.png", 0.5f, 4, {}, std::nullopt};
        EXPECT_FALSE(image_to_image(tasks, i2i));
        EXPECT_FALSE(generate_portrait(tasks, PortraitRequest{blank, "x.png", 0.5f}));
    }
    // No work folder exists, which shows that the refusals came before any worker run was
    // prepared.
    EXPECT_FALSE(fs::exists(home.data_home() / "output/flux_work"));

    // Here the expected text fixes the field order too, and absent options have to appear as null
    // instead of being left out.
    auto job = flux_job(t2i("  a cat \n"));
    EXPECT_EQ(vx::json::write(job),
              R"({"cmd":"t2i","prompt":"  a cat \n","negative_prompt":null,"width":64,"height":48,"steps":4,)"
              R"("cfg_scale":1.0,"seed":null,"count":1,"ref_image":null,"redux_weight":null,"pulid_ref_face":null,)"
              R"("pulid_ref_faces":[],"pulid_id_weight":null})");
    auto odd = t2i();
    // NaN and infinity have no JSON form. They must arrive as null, just like a value that was
    // never set.
    odd.cfg_scale = NAN;
    odd.redux_weight = INFINITY;
    odd.pulid_id_weight = 0.1f;
    odd.pulid_ref_faces = {"a.png", "b.png"};
    job = flux_job(odd);
    EXPECT_TRUE(job["cfg_scale"].is_null());
    EXPECT_TRUE(job["redux_weight"].is_null());
    // As a 64-bit real, 0.1f would print as 0.10000000149011612. Getting "0.1" shows that the
    // digits were chosen for the 32-bit value.
    EXPECT_EQ(vx::json::write(job["pulid_id_weight"]), "0.1");
    EXPECT_EQ(job["pulid_ref_faces"], vx::json::parse(R"(["a.png","b.png"])").value());
    EXPECT_EQ(vx::json::write(flux_job(I2IRequest{"p", "in.png", 0.75f, 8, {}, std::nullopt})),
              R"({"cmd":"i2i","prompt":"p","input_image":"in.png","strength":0.75,"steps":8,)"
              R"("pulid_ref_faces":[],"pulid_id_weight":null})");
    EXPECT_EQ(vx::json::write(flux_job(PortraitRequest{"p", "face.png", 0.5f})),
              R"({"cmd":"portrait","prompt":"p","reference_image":"face.png","strength":0.5})");
}

TEST_F(ImageTasks, CompletesWithTheWorkersImagesAsItReceivedTheJob) {
    ::setenv("DEEPSEEK_API_KEY", "secret", 1);
    auto request = t2i("  two cats ", 2);
    request.seed = 7;
    auto reply = generate_image(tasks, request);
    ::unsetenv("DEEPSEEK_API_KEY");
    ASSERT_TRUE(reply);
    const std::string id = (*reply)["taskId"];
    // The status command must give the very record that the start command returned, which holds
    // because the worker has not yet changed it.
    EXPECT_EQ(get_image_status(tasks, id), *reply);  // right after the reply, before the worker answers
    EXPECT_EQ(*reply, vx::json::parse(R"({"taskId":")" + id +
                                      R"(","status":"running","phase":"启动中","images":[],"error":null})")
                          .value());

    auto done = settled(id);
    EXPECT_EQ(done.status, "completed");
    EXPECT_EQ(done.phase, "完成");
    EXPECT_EQ(done.error, std::nullopt);
    ASSERT_EQ(done.images.size(), 2u);
    EXPECT_EQ(done.images[0].width, 64u);
    EXPECT_EQ(done.images[0].height, 48u);
    EXPECT_EQ(done.images[0].seed, 7u);
    EXPECT_EQ(done.images[1].seed, 8u);
    for (const auto& image : done.images) EXPECT_GT(fs::file_size(image.path), 0u);
    EXPECT_EQ(get_image_status(tasks, id), to_json_value(done));
    EXPECT_EQ(get_image_status(tasks, "unknown"), vx::Json(nullptr));

    auto record = vx::standin::read_record(kFlux);
    ASSERT_FALSE(record.empty());
    // The first entry describes the start of the process, with its folder and environment; the
    // lines it was fed follow as "stdin" events.
    const auto& started = record.front();
    EXPECT_EQ(started["cwd"], home.data_home().string());
    EXPECT_EQ(started["env"]["VEXLUME_MODELS_DIR"], (home.data_home() / "models").string());
    EXPECT_EQ(started["env"]["VEXLUME_OUTPUT_DIR"], (home.data_home() / "output").string());
    for (const auto& key : started["env_keys"]) EXPECT_NE(key, "DEEPSEEK_API_KEY");
    std::vector<vx::Json> lines;
    for (const auto& e : record)
        if (e["event"] == "stdin") lines.push_back(e["line"]);
    // Exactly three lines: nothing may be sent twice or added between init, the job and shutdown.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], vx::json::parse(R"({"cmd":"init"})").value());
    EXPECT_EQ(lines[1], flux_job(request));
    EXPECT_EQ(lines[1]["prompt"], "  two cats ");
    EXPECT_EQ(lines[2], vx::json::parse(R"({"cmd":"shutdown"})").value());
    EXPECT_TRUE(fs::is_regular_file(log_of(id)));
    // A finished worker must have left the service directory, so its slot was released by the time
    // the task counted as settled.
    EXPECT_TRUE(service_dir_entries(*process_service_dir()).empty());
}

// Scripted reply lines and what the task ends with.
TEST_F(ImageTasks, RepliesDecideTheRecord) {
    const std::string a = image_file("a.png"), b = image_file("b.png"), c = image_file("c.png");
    const std::string missing = (home.data_home() / "output/none.png").string();
    // The items are pasted in unchanged, so an empty string gives {"outputs":[]}, the empty list
    // that one of the cases needs.
    auto outputs = [](const std::string& items) { return R"({"outputs":[)" + items + "]}"; };
    // Whatever is passed as rest lands right behind the path and has to begin with its own comma,
    // as in ,"width":-1.
    auto item = [](const std::string& path, const std::string& rest = "") {
        return R"({"path":")" + path + "\"" + rest + "}";
    };
    const std::string kDone = "完成", kGenerated = "生成完成", kStarting = "启动中";
    const struct Case {
        const char* what;
        std::vector<std::string> lines;
        std::string status, phase;
        std::vector<std::string> paths;
        std::optional<std::string> error;  // "log" stands for the no-result text
    } cases[] = {
        {"second outputs line replaces the first", {outputs(item(a)), outputs(item(b) + "," + item(c))},
         "completed", kDone, {b, c}, std::nullopt},
        {"items without a string path are dropped",
         {outputs(R"({"width":5},{"path":3},"x",)" + item(a, R"(,"width":-1)"))}, "completed", kDone, {a},
         std::nullopt},
        {"unrelated lines are ignored",
         {"loading", R"({"status":"working"})", R"({"outputs":"no"})", "[]", outputs(item(a))}, "completed", kDone,
         {a}, std::nullopt},
        {"error without message, later lines unused", {R"({"status":"error"})", outputs(item(a))}, "failed",
         kStarting, {}, "worker 内部错误"},
        {"error with message", {R"({"status":"error","message":"显存不够"})"}, "failed", kStarting, {}, "显存不够"},
        {"outputs then an error", {outputs(item(a)), R"({"status":"error","message":"late"})"}, "completed", kDone,
         {a}, "late"},
        {"no outputs at all", {R"({"progress":0.5})"}, "failed", kStarting, {}, "log"},
        {"outputs whose files do not exist", {outputs(item(missing))}, "failed", kGenerated, {}, "log"},
        {"an empty outputs list", {outputs("")}, "failed", kGenerated, {}, "log"},
        {"a relative path is the worker's, under the data home", {outputs(item("output/a.png"))}, "completed",
         kDone, {"output/a.png"}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Each task runs a new worker process, so the script has to be in place before the start.
        // The cases share one table but get separate ids.
        script(c.lines);
        const std::string id = start();
        auto r = settled(id);
        EXPECT_EQ(r.status, c.status) << c.what;
        // On failures the phase tells how far the worker got: still the starting text if no usable
        // outputs line came, the generated text if one came but none of its files survived.
        EXPECT_EQ(r.phase, c.phase) << c.what;
        std::vector<std::string> paths;
        for (const auto& i : r.images) paths.push_back(i.path);
        EXPECT_EQ(paths, c.paths) << c.what;
        // The expected text contains the task's own log path, and the id in it is not known when
        // the table of cases is built. The word "log" is therefore replaced here.
        EXPECT_EQ(r.error, c.error == "log" ? std::optional(fmt::format(msg::kNoResult, log_of(id))) : c.error)
            << c.what;
    }
    // This seed is 2^64 - 1, the largest unsigned 64-bit value. A detour through a signed integer
    // or a floating-point number would change it. Width and height are not given and come out as
    // 0.
    script({outputs(item(a, R"(,"seed":18446744073709551615)"))});
    EXPECT_EQ(run().images, (std::vector<ImageItem>{{a, 0, 0, 18446744073709551615ull}}));
}

TEST_F(ImageTasks, WorkersThatFailWithoutAnsweringFailTheTask) {
    const struct Case {
        const char* what;
        vx::Json control;
    } cases[] = {
        {"answers but writes no file", {{"fail", "no_output"}}},
        {"killed by a signal", {{"fail", "signal"}, {"signal", 9}}},
        {"exits early", {{"fail", "exit"}, {"code", 3}, {"stderr", {"boom"}}}},
    };
    for (const auto& c : cases) {
        vx::standin::write_control({{kFlux, {{"t2i", c.control}}}});
        const std::string id = start();
        auto r = settled(id);
        EXPECT_EQ(r.status, "failed") << c.what;
        // The three cases end with the same text: the way the process died is not reported, and
        // the reader is pointed to the log instead.
        EXPECT_EQ(r.error, fmt::format(msg::kNoResult, log_of(id))) << c.what;
        if (c.control.contains("stderr")) {
            EXPECT_EQ(vx::testing::read_file(log_of(id)), "boom\n");
        }
    }
    // A worker that was killed or quit early must still have given the GPU back, or the next task
    // would wait for nothing.
    EXPECT_EQ(gpu_gate()->holder(), std::nullopt);
}

TEST_F(ImageTasks, AMissingWorkerFailsTheTaskNotTheCommand) {
    // SetUp has installed the worker, so it is taken away again here.
    fs::remove(worker_task::flux_worker_path());
    auto reply = generate_image(tasks, t2i());
    // The command succeeds all the same, because the program is looked for in the background task,
    // after the reply has been formed.
    ASSERT_TRUE(reply);
    auto r = settled((*reply)["taskId"]);
    EXPECT_EQ(r.status, "failed");
    EXPECT_EQ(r.phase, "启动中");
    EXPECT_EQ(r.error, fmt::format(msg::kFluxMissing, worker_task::flux_worker_path().string()));
}

TEST_F(ImageTasks, ImageToImageAndPortraitTakeTheInputsSize) {
    vx::standin::write_control({{kFlux, {{"t2i", vx::Json::object()}}}});
    auto source = run(t2i("src"));
    ASSERT_EQ(source.images.size(), 1u);
    auto i2i = image_to_image(tasks, I2IRequest{"p", source.images[0].path, 0.5f, 4, {}, std::nullopt});
    // Three tasks are started before any is waited for; they take their turns on the GPU.
    auto portrait = generate_portrait(tasks, PortraitRequest{"p", source.images[0].path, 0.5f});
    auto lost = image_to_image(tasks, I2IRequest{"p", "/nowhere.png", 0.5f, 4, {}, std::nullopt});
    ASSERT_TRUE(i2i && portrait && lost);
    for (auto* reply : {&*i2i, &*portrait}) {
        auto r = settled((*reply)["taskId"]);
        EXPECT_EQ(r.status, "completed");
        ASSERT_EQ(r.images.size(), 1u);
        // Neither request has a size field, so 64 × 48 can come only from the source image made
        // above.
        EXPECT_EQ(r.images[0].width, 64u);
        EXPECT_EQ(r.images[0].height, 48u);
    }
    auto r = settled((*lost)["taskId"]);
    EXPECT_EQ(r.status, "failed");
    // The start command does not look at the input path. A missing file is found while the task
    // runs and is reported in its record.
    EXPECT_EQ(r.error, "输入不存在: /nowhere.png");
}

// The GPU is one worker's at a time: the second task waits "running" and
// "启动中" until the first worker is gone, or fails with the gate's text.
TEST_F(ImageTasks, ASecondTaskWaitsForTheGpu) {
    const fs::path go = home.root() / "go";  // a worker's job holds until it exists
    vx::standin::write_control({{kFlux, {{"t2i", {{"until", go.string()}}}}}});
    const std::string first = start();
    // Waiting until the first worker holds the gate fixes the order; otherwise the second task
    // might get there first.
    ASSERT_TRUE(vx::testing::wait_until([&] { return gpu_gate()->holder() == "flux"; }));
    const std::string second = start();
    ASSERT_TRUE(vx::testing::wait_until([&] { return gpu_gate()->waiting() == 1; }));
    auto waiting = tasks.find(second).value();
    EXPECT_EQ(waiting.status, "running");
    EXPECT_EQ(waiting.phase, "启动中");
    // The file stays in place, so the second worker finds it at once and needs no release of its
    // own.
    vx::testing::write_file(go, "");
    EXPECT_EQ(settled(first).status, "completed");
    EXPECT_EQ(settled(second).status, "completed");

    // The gate parameters are one static object for the whole process, so the old values must be
    // put back for later tests.
    const auto saved = worker_gate_params();
    worker_gate_params().wait_limit = std::chrono::milliseconds(50);
    // Without the file the third worker holds the GPU again. The gate is free at this point, so
    // the short limit does not hurt the third task, just the fourth.
    fs::remove(go);
    const std::string third = start();
    ASSERT_TRUE(vx::testing::wait_until([&] { return gpu_gate()->holder() == "flux"; }));
    const std::string fourth = start();  // refused while the third holds the gate
    // settled() would not do here: it also waits until no background task is left, and the third
    // one keeps running until the file is written below.
    ASSERT_TRUE(vx::testing::wait_until([&] {
        auto r = tasks.find(fourth);
        return r && r->status != "running";
    }));
    // The limit is restored once the fourth task has been refused; the third is past the gate and
    // no longer depends on it.
    worker_gate_params() = saved;
    vx::testing::write_file(go, "");
    auto refused = settled(fourth);
    EXPECT_EQ(refused.status, "failed");
    EXPECT_THAT(refused.error.value_or(""), StartsWith("GPU 仍被 flux 占用"));
    EXPECT_EQ(refused.phase, "启动中");
    EXPECT_EQ(settled(third).status, "completed");
}

// The worker is started on the program's long-lived spawner thread, so it
// dies with the program however the program ends.
TEST_F(ImageTasks, EndingTheProgramEndsARunningWorker) {
    vx::standin::write_control({{kFlux, {{"t2i", {{"fail", "hang"}}}}}});
    vx::ProcessOptions o;
    // A separate program runs the command, because the test has to kill the worker's parent and
    // cannot do that to itself.
    o.argv = {VX_VXINVOKE_EXE, "--wait", "60", "generate_image",
              R"({"params":{"prompt":"a","width":8,"height":8,"steps":1,"cfg_scale":1,"count":1}})"};
    o.stdout_to = vx::Output::null();
    o.stderr_to = vx::Output::null();
    auto program = vx::Process::start(std::move(o));
    ASSERT_TRUE(program) << program.error();
    pid_t worker = 0;
    ASSERT_TRUE(vx::testing::wait_until([&] {
        // Waits until the job line has been read, not just until the process exists, so the kill
        // is sure to hit a worker in the middle of its job.
        for (auto& e : vx::standin::read_record(kFlux))
            if (e["event"] == "stdin" && e["line"].value("cmd", "") == "t2i") {
                // The pid stands in the first entry, the one written at the start, and not in the
                // stdin event that was matched.
                worker = vx::standin::read_record(kFlux).front()["pid"].get<pid_t>();
                return true;
            }
        return false;
    }));
    // SIGKILL cannot be caught, so no destructor or slot release runs in the program. The worker's
    // end has to come about without any clean-up code.
    ASSERT_TRUE(program->signal(SIGKILL));
    EXPECT_TRUE(vx::testing::ends_within(worker));
}

}  // namespace
}  // namespace vx::app::generate
