// The LoRA and voice training jobs against the stand-in trainers in a
// temporary data home: the command lines, progress, the verdict on markers
// and weights, cancel and stop, the names in training, and the task tables
// of the start commands.
#include "vx/flow/resources/gpu_gate.h"
#include "vx/paths.h"
#include "vx/shell/output_dirs.h"
#include "vx/standin/standin_testing.h"
#include "vx/testing/test_home.h"
#include "vx/testing/wait.h"
#include "vx/train/lora.h"
#include "vx/train/trainer_run.h"
#include "vx/train/voice_train.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vx::app::train {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Collects what a job reports while it runs. pid and cancel are atomic because a second thread may
// read or set them during a run, as the stopper thread does with pid; texts and counts are plain
// vectors, so the tests read them after the job has returned.
struct Reporter : records::TrainReporter {
    std::vector<std::string> texts;
    std::vector<std::pair<uint32_t, uint32_t>> counts;
    std::atomic<uint32_t> pid{0};
    std::atomic<bool> cancel{false};
    void on_progress(const records::TrainProgress& u) override {
        texts.emplace_back(u.text);
        // A phase update comes without counts, so counts can be shorter than texts: the first test
        // below sees six texts but one pair.
        if (u.counts) counts.push_back(*u.counts);
    }
    void on_trainer_started(uint32_t p) override { pid = p; }
    bool is_cancelled() override { return cancel; }
};

struct Jobs : ::testing::Test {
    vx::testing::TestHome home;
    fs::path data = home.root() / "dataset";
    void SetUp() override {
        // Reset here and again in TearDown, so path state left by one test cannot point the next
        // one at a home that is gone.
        vx::paths::testing::reset();
        fs::create_directories(data);
        vx::standin::install_role("train_lora", train_lora_exe_path());
        vx::standin::install_role("flow_train", flow_train_exe_path());
    }
    void TearDown() override { vx::paths::testing::reset(); }
    // Filled by position: data folder, output path, steps, learning rate, size, seed. A reordered
    // field of a compatible type would still compile, and the argument checks below would catch
    // it.
    LoraTrainRequest lora(std::string out = "") { return {data.string(), out, 3, 0.0001, 512, 7}; }
    // The values after the data folder are steps, learning rate, seed and cond. The default name
    // holds a slash so that the tests also cover its change to "a_b".
    VoiceTrainRequest voice(std::string name = "a/b") { return {name, data.string(), 4, 0.00005, 9, 1}; }
    void control(std::string_view role, const vx::Json& entry) {
        vx::standin::write_control({{std::string(role), {{"run", entry}}}});
    }
    // The arguments of the role's last start (after the program), and its working folder.
    std::vector<std::string> last_args(std::string_view role, std::string* cwd = nullptr) {
        // A later start event overwrites an earlier one, so the last start wins. With no start on
        // record the result stays empty.
        std::vector<std::string> argv;
        for (const auto& e : vx::standin::read_record(role)) {
            if (e.value("event", "") != "start") continue;
            argv = e["argv"].get<std::vector<std::string>>();
            if (cwd) *cwd = e.value("cwd", "");
        }
        // Drops the program path. The guard matters because erasing begin() of an empty vector is
        // undefined.
        if (!argv.empty()) argv.erase(argv.begin());
        return argv;
    }
    // The one run folder's log.
    fs::path log_of(std::string_view work) {
        // Returns on the first folder met. Directory order is unspecified, so this is right only
        // while the job has one run folder; call it before a second run or after clearing the work
        // folder.
        for (const auto& d : fs::directory_iterator(output_dir() / work)) return d.path() / "stderr.log";
        return {};
    }
};

// Steps, rate and size start below their ranges, so the command line must show the raised values:
// 0 steps become 1, a rate of 0 becomes 0.000001 and size 100 becomes 256.
TEST_F(Jobs, LoraRunPassesItsArgumentsAndReportsTheTrainersLines) {
    Reporter r;
    auto req = lora();
    req.steps = 0;
    req.lr = 0;
    req.size = 100;
    auto out = run_lora_training(req, r);
    ASSERT_TRUE(out) << out.error();
    // An empty output path stands for the shared role adapter under the app root.
    const fs::path fallback = vx::paths::app_root() / "character" / "lora" / "role.safetensors";
    EXPECT_EQ(*out, fallback);
    EXPECT_GT(fs::file_size(fallback), 0u);
    std::string cwd;
    // The rate must be written as a plain decimal, 0.000001 and not 1e-06, since the arguments are
    // compared as text.
    EXPECT_THAT(last_args("train_lora", &cwd),
                ElementsAre("--data", data.string(), "--out", fallback.string(),
                            "--steps", "1", "--lr", "0.000001", "--size", "256", "--seed", "7"));
    EXPECT_EQ(cwd, vx::paths::data_home_dir().string());
    // Phases arrive in the trainer's order and the step line is written anew, with two spaces and
    // a five-digit loss.
    EXPECT_THAT(r.texts, ElementsAre("加载 FLUX 模型", "编码 T5 文本", "编码 CLIP 文本", "编码 VAE 图像", "初始化 LoRA",
                                     "step 1/1  loss 0.50000"));
    EXPECT_THAT(r.counts, ElementsAre(std::pair{1u, 1u}));
    EXPECT_NE(r.pid.load(), 0u);
    EXPECT_TRUE(fs::exists(log_of("lora_train_work")));
    // The gate must have no holder once the job returns, or a later GPU job would find it taken.
    EXPECT_FALSE(gpu_gate()->holder());

    // A relative adapter path is the trainer's, in the data home.
    auto relative = run_lora_training(lora("rel/a.safetensors"), r);
    ASSERT_TRUE(relative) << relative.error();
    // The job returns the path joined to the data home, which is the trainer's working folder, so
    // a caller with another working folder still finds the file.
    EXPECT_EQ(*relative, vx::paths::data_home_dir() / "rel" / "a.safetensors");
    EXPECT_TRUE(fs::exists(*relative));
}

// Success takes both the done marker in the output and the weights on disk. Exit code 0 is not
// enough (no_marker, no_output), and exit code 3 after both does no harm. In the error text a
// death by signal shows as a negative number: signal 9 gives Some(-9).
TEST_F(Jobs, TheVerdictNeedsTheMarkerAndTheWeights) {
    const struct {
        vx::Json entry;
        const char* failure;  // empty: completed
    } cases[] = {
        {{{"fail", "no_marker"}}, "Some(0)"},
        {{{"fail", "no_output"}}, "Some(0)"},  // the marker, nothing written
        {{{"fail", "exit:5"}}, "Some(5)"},
        {{{"fail", "signal"}}, "Some(-9)"},
        {{{"fail", "marker_then_exit:3"}}, ""},  // weights and marker: the exit code does not count
        {{{"fail", "bad_utf8"}}, ""},            // a stray byte, then more than a pipe's worth of lines
    };
    for (const auto& c : cases) {
        control("train_lora", c.entry);
        // Clears the run folder of the case before, because log_of returns whichever folder it
        // meets first.
        fs::remove_all(output_dir() / "lora_train_work");
        const fs::path out = home.root() / "out" / "a.safetensors";
        // The cases share one output path. Weights left by an earlier case could otherwise pass
        // for those of no_output.
        fs::remove(out);
        Reporter r;
        auto done = run_lora_training(lora(out.string()), r);
        // An empty failure string starts with its terminator, so this tests for the cases that
        // must complete.
        if (*c.failure == 0) {
            // done.error() is evaluated only when the expectation fails, which is when there is an
            // error to read.
            EXPECT_TRUE(done) << c.entry.dump() << done.error();
        } else {
            ASSERT_FALSE(done) << c.entry.dump();
            EXPECT_EQ(done.error(), "训练器未正常完成（退出码 " + std::string(c.failure) + "），详情见 " +
                                        log_of("lora_train_work").string());
        }
        // Checked after success and failure alike: neither way out may keep the gate.
        EXPECT_FALSE(gpu_gate()->holder()) << c.entry.dump();
    }
}

TEST_F(Jobs, MissingTrainerAndFailedChecks) {
    Reporter r;
    fs::remove(train_lora_exe_path());
    // Only the prefix is compared, since the rest of the message is the reason for the failed
    // start.
    EXPECT_THAT(run_lora_training(lora(), r).error(), StartsWith("启动训练器失败: "));
    auto file = lora();
    file.data_dir = (home.root() / "file").string();
    // The path exists but is a regular file, and it gets the same message as a missing folder.
    vx::testing::write_file(file.data_dir, "x");
    EXPECT_EQ(run_lora_training(file, r).error(), "数据集目录不存在: " + file.data_dir);
    // Covers both ways out above, the failed start and the refused data folder.
    EXPECT_FALSE(gpu_gate()->holder());
}

TEST_F(Jobs, CancelAndStopEndTheTrainer) {
    // The reporter's cancel, seen at the next line.
    {
        control("train_lora", {{"lines", {"loading FLUX model", "step 1/9 loss 1"}}});
        Reporter r;
        // Set before the run, yet the trainer is still started: the flag is looked at when a line
        // arrives, so the pid is known by the time the job gives up.
        r.cancel = true;
        EXPECT_EQ(run_lora_training(lora(), r).error(), "训练已取消");
        ASSERT_NE(r.pid.load(), 0u);
        // The returned error alone would not show that the process is gone; a trainer left running
        // would keep its memory and the GPU.
        EXPECT_TRUE(vx::testing::ends_within(static_cast<pid_t>(r.pid.load())));
    }
    // A stop while the trainer hangs without a line.
    control("flow_train", {{"fail", "hang"}});
    Reporter r;
    std::stop_source stop;
    // Declared after r and stop, so that it is destroyed, and thereby joined, before the objects
    // its lambda refers to.
    std::jthread stopper([&] {
        // Waits for the pid so that the stop hits a running trainer and not a job that has yet to
        // start one.
        vx::testing::wait_until([&] { return r.pid.load() != 0; });
        stop.request_stop();
    });
    // The hanging trainer prints nothing, so the job cannot rely on a next line here as in the
    // cancel case. The stop token must wake it, and the error is the same text.
    EXPECT_EQ(run_voice_training(voice(), r, stop.get_token()).error(), "训练已取消");
    EXPECT_TRUE(vx::testing::ends_within(static_cast<pid_t>(r.pid.load())));
    EXPECT_FALSE(gpu_gate()->holder());
    // The hold goes by the cleaned name, "a_b" for the request's "a/b".
    EXPECT_TRUE(TrainingNameHold::take("a_b"));  // the name is free again
}

TEST_F(Jobs, VoiceRunWritesTheVoiceFolderAndHoldsItsName) {
    Reporter r;
    auto req = voice();
    req.steps = 0;
    auto dir = run_voice_training(req, r);
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, voice_library_dir() / "a_b");
    // This file marks the voice as trained, and it is what makes the repeated request below fail.
    EXPECT_TRUE(fs::exists(*dir / "flow_decoder.safetensors"));
    EXPECT_THAT(last_args("flow_train"),
                ElementsAre("--data", data.string(), "--out", dir->string(),
                            "--steps", "1", "--lr", "0.00005", "--seed", "9", "--cond", "1"));
    EXPECT_THAT(r.texts,
                ElementsAre("提取特征（mel / tokens / 音色向量）", "初始化训练器", "step 1/1  loss 0.5000"));
    EXPECT_EQ(run_voice_training(req, r).error(), "音色「a_b」已存在训练产物（如需重训请先删除）");

    // The test takes the hold itself in place of a second job. Voice "c" has no folder yet, so the
    // refusal can come only from the name.
    auto held = TrainingNameHold::take("c");
    EXPECT_EQ(run_voice_training(voice("c"), r).error(), "音色「c」正在训练中");

    // "training done" on a phase line does not finish the training.
    control("flow_train", {{"lines", {"loading dataset; training done", "step=1/1 loss=0.1"}}, {"fail", "no_marker"}});
    EXPECT_THAT(run_voice_training(voice("d"), r).error(), StartsWith("训练器未正常完成（退出码 Some(0)）"));
}

// A start command replies at once with a first picture of the task while the job goes on in the
// background; task_status then gives the later states by task id.
TEST_F(Jobs, StartCommandsKeepTheirTasks) {
    auto lora_tasks = std::make_shared<TrainState>();
    auto started = train_lora_start(*lora_tasks, lora());
    ASSERT_TRUE(started) << started.error();
    const std::string id = (*started)["taskId"].get<std::string>();
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ((*started)["status"], "running");
    EXPECT_EQ((*started)["phase"], "启动训练器");
    EXPECT_EQ((*started)["steps"], 3);
    // No step line has been read yet, so there is no loss to show and the field is null, not 0.
    EXPECT_TRUE((*started)["loss"].is_null());
    // An assert, because the checks that follow need a finished task.
    ASSERT_TRUE(vx::testing::wait_until([&] { return task_status(*lora_tasks, id)["status"] != "running"; }));
    const vx::Json done = task_status(*lora_tasks, id);
    EXPECT_EQ(done["status"], "completed");
    EXPECT_EQ(done["phase"], "训练完成");
    // Three of three steps give 3/3 = 1.0.
    EXPECT_EQ(done["progress"], 1.0);
    EXPECT_EQ(done["step"], 3);
    // An unknown id gives null and no error, so a caller must test for it.
    EXPECT_TRUE(task_status(*lora_tasks, "nope").is_null());
    auto bad = lora("x.bin");
    EXPECT_EQ(train_lora_start(*lora_tasks, bad).error(), "LoRA 输出路径必须是 .safetensors 文件: x.bin");
    // The refused request left no entry behind: the table still holds just the first task.
    EXPECT_EQ(lora_tasks->tasks.size(), 1u);

    // A second start of a voice in training fails at once; the first then fails on its own.
    auto voice_tasks = std::make_shared<VoiceTrainState>();
    // The delay keeps the first job alive long enough for the second start to meet its name hold.
    control("flow_train", {{"fail", "no_output"}, {"delay_ms", 300}});
    auto first = train_voice_start(*voice_tasks, voice());
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)["outDir"], (voice_library_dir() / "a_b").string());
    // "a_b" and the first request's "a/b" clean to the same folder, so they count as one voice.
    EXPECT_EQ(train_voice_start(*voice_tasks, voice("a_b")).error(), "音色「a_b」正在训练中");
    const std::string vid = (*first)["taskId"].get<std::string>();
    ASSERT_TRUE(vx::testing::wait_until([&] { return task_status(*voice_tasks, vid)["status"] != "running"; }));
    EXPECT_EQ(task_status(*voice_tasks, vid)["status"], "failed");
    EXPECT_THAT(task_status(*voice_tasks, vid)["error"].get<std::string>(), HasSubstr("Some(0)"));
    // Weights put there by hand are enough to block a start; no job of this process need have made
    // them.
    vx::testing::write_file(voice_library_dir() / "z" / "flow_decoder.safetensors", "w");
    EXPECT_EQ(train_voice_start(*voice_tasks, voice("z")).error(), "音色「z」已存在训练产物（如需重训请先删除）");
    // Both refusals, the name in training and the voice already trained, happen before a task is
    // entered.
    EXPECT_EQ(voice_tasks->tasks.size(), 1u);
}

}  // namespace
}  // namespace vx::app::train
