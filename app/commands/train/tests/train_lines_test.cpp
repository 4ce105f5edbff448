// The voice and LoRA trainers' progress lines, the voice and LoRA checks and
// the held training names.
#include "vx/paths.h"
#include "vx/shell/output_dirs.h"
#include "vx/testing/test_home.h"
#include "vx/train/train_lines.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vx::app::train {
namespace {

namespace fs = std::filesystem;

// One trainer line and its parse; nullopt means that the line must not count as progress.
struct LineCase {
    const char* line;
    std::optional<TrainStep> want;
};

// Takes the parser as a function pointer so that both trainers' tables run through the same
// checks.
void expect_lines(const std::vector<LineCase>& cases, std::optional<TrainStep> (*parse)(std::string_view)) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto got = parse(c.line);
        // A failed assert leaves this helper, so the remaining cases of the table are not tried.
        // It also protects the reads of *got and *c.want below.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (!got) continue;
        EXPECT_EQ(got->step, c.want->step);
        EXPECT_EQ(got->total, c.want->total);
        // NaN equals nothing, not even itself, so a float comparison would fail on the value that
        // is wanted.
        if (std::isnan(c.want->loss)) EXPECT_TRUE(std::isnan(got->loss));
        else EXPECT_FLOAT_EQ(got->loss, c.want->loss);
    }
}

// The parser looks for "step=" and "loss=" as substrings and takes the first hit, hence "substep="
// matches and val_loss wins over a later loss. A bad step or total rejects the line ("50," is no
// number, 4294967296 is one past the 32-bit range), whereas a missing or bad loss reads as 0.
TEST(TrainLines, VoiceTrainerLines) {
    expect_lines({
        {"step=120/1000 loss=0.0345", TrainStep{120, 1000, 0.0345f}},
        {"loss=0.5 step=3/10", TrainStep{3, 10, 0.5f}},
        {"step= 7 /50", TrainStep{7, 50, 0.0f}},
        {"step=7/50, loss=0.1", std::nullopt},
        {"step=7/50 loss=0.1,", TrainStep{7, 50, 0.0f}},
        {"step=-1/50", std::nullopt},
        {"step=+/50", std::nullopt},
        {"step=4294967296/5", std::nullopt},
        {"step=7", std::nullopt},
        {"step=+7/+50", TrainStep{7, 50, 0.0f}},
        {"step=0/0 loss=1", TrainStep{0, 0, 1.0f}},
        {"step=1/2 val_loss=0.2 loss=0.1", TrainStep{1, 2, 0.2f}},
        {"substep=3/4", TrainStep{3, 4, 0.0f}},
        {"step=3/\u30004\u3000loss=2", TrainStep{3, 4, 2.0f}},  // ideographic spaces split words
        {"loading dataset", std::nullopt},
    }, parse_voice_train_progress);
}

// Here step and loss are whole words with the value in the next word, and both are needed. The
// last pair counts: "loss 0.5 loss nan" gives NaN, and a bad last value rejects the line even
// after a good one. A no-break space separates words too.
TEST(TrainLines, LoraTrainerLines) {
    expect_lines({
        {"step 12/500 loss 0.41230", TrainStep{12, 500, 0.4123f}},
        {"loss 0.5 step 3/10", TrainStep{3, 10, 0.5f}},
        {"step 12/500", std::nullopt},
        {"step=12/500 loss=0.4", std::nullopt},
        {"step 12 / 500 loss 0.4", std::nullopt},
        {"step 1/10 loss 0.5 step x/10", std::nullopt},
        {"step 1/10 loss 0.5 loss nan", TrainStep{1, 10, NAN}},
        {"step 1/10 loss 0.5 loss x", std::nullopt},
        {"step\u00a02/4 loss 1e-3", TrainStep{2, 4, 0.001f}},
    }, parse_lora_train_progress);
}

TEST(TrainLines, WhatTheJobsMakeOfALine) {
    auto v = read_voice_train_line("step=3/4 loss=0.12345");
    EXPECT_FLOAT_EQ(v.progress, 0.75f);
    // The voice loss is shown with four decimals, the LoRA loss further down with five.
    EXPECT_EQ(v.step_text, "step 3/4  loss 0.1235");
    EXPECT_FALSE(v.phase);
    // A step past the total is capped: 9/3 would be 3, but progress stays at 1.
    EXPECT_EQ(read_voice_train_line("step=9/3 loss=1").progress, 1.0f);
    // A total of 0 passes the parser, so the division has to be avoided here; progress is then 0.
    EXPECT_EQ(read_voice_train_line("step=0/0 loss=1").progress, 0.0f);
    // With two phase texts on one line, the dataset phase takes precedence.
    EXPECT_EQ(read_voice_train_line("loading dataset ... trainable vars: 12").phase, "提取特征（mel / tokens / 音色向量）");
    EXPECT_EQ(read_voice_train_line("trainable vars: 12").phase, "初始化训练器");
    EXPECT_TRUE(read_voice_train_line("training done").done);
    // For the voice trainer a phase on the line hides the marker. The LoRA reader differs: below,
    // "T5 encoding; training done" is done.
    EXPECT_FALSE(read_voice_train_line("loading dataset; training done").done);

    auto l = read_lora_train_line("step 12/500 loss 0.41230");
    EXPECT_EQ(l.step_text, "step 12/500  loss 0.41230");
    // The order of the checks decides, not the place in the line: T5 stands last here and still
    // wins over VAE.
    EXPECT_EQ(read_lora_train_line("VAE encoding after T5 encoding").phase, "编码 T5 文本");
    EXPECT_EQ(read_lora_train_line("LoRA trainable params: 3").phase, "初始化 LoRA");
    EXPECT_TRUE(read_lora_train_line("saved LoRA to /x").done);
    EXPECT_TRUE(read_lora_train_line("T5 encoding; training done").done);
    EXPECT_FALSE(read_lora_train_line("step 1/2 loss 0.5").done);
}

// Home with an existing dataset folder, so that a failed check in these tests comes from the field
// under test.
struct Home : ::testing::Test {
    vx::testing::TestHome home;
    fs::path data = home.root() / "dataset";
    void SetUp() override {
        vx::paths::testing::reset();
        fs::create_directories(data);
    }
    void TearDown() override { vx::paths::testing::reset(); }
};

TEST_F(Home, VoiceTrainCheck) {
    // An empty dir stands for the good dataset folder, so an empty data path cannot be tested
    // through this helper. The last two values are seed and cond.
    auto check = [&](std::string name, std::string dir = {}, uint32_t steps = 100, double lr = 1e-4) {
        return check_voice_train_request({name, dir.empty() ? data.string() : dir, steps, lr, 0, 1});
    };
    // A slash is cleaned to an underscore, and a lone underscore counts as no name. "///" below
    // becomes "___" and is accepted.
    for (const char* bad : {"", "  ", "_", "/"}) EXPECT_EQ(check(bad).error(), "音色名称不能为空") << bad;
    EXPECT_EQ(check("a/b")->voice_dir, voice_library_dir() / "a_b");
    EXPECT_EQ(check("///")->voice_dir, voice_library_dir() / "___");
    // Letters outside ASCII and an inner space survive the cleaning.
    EXPECT_EQ(check("声音 x")->voice_dir, voice_library_dir() / "声音 x");

    const fs::path file = home.root() / "file.txt";
    vx::testing::write_file(file, "x");
    EXPECT_EQ(check("v", file.string()).error(), "数据集目录不存在: " + file.string());

    EXPECT_EQ(check("v", {}, 0)->steps, 1u);
    // Steps are clamped to 1 to 100000 and not refused, so a caller must read the value back from
    // the check.
    EXPECT_EQ(check("v", {}, 250000)->steps, 100000u);
    EXPECT_EQ(check("v", {}, 5, 0)->lr, 1e-6);
    // A negative rate is raised to the same floor of 1e-6 as zero.
    EXPECT_EQ(check("v", {}, 5, -1)->lr, 1e-6);

    // Only a trained flow decoder blocks; another voice of that name does not.
    fs::create_directories(voice_library_dir() / "v" / "onnx_25");
    EXPECT_TRUE(check("v"));
    vx::testing::write_file(voice_library_dir() / "v" / "flow_decoder.safetensors", "x");
    EXPECT_EQ(check("v").error(), "音色「v」已存在训练产物（如需重训请先删除）");
}

TEST_F(Home, LoraPlan) {
    auto plan = [&](std::string out, uint32_t size = 512, uint32_t steps = 10, double lr = 1e-4) {
        return lora_output_path({data.string(), out, steps, lr, size, 0});
    };
    const fs::path fallback = vx::paths::app_root() / "character" / "lora" / "role.safetensors";
    EXPECT_EQ(plan("")->out_path, fallback);
    EXPECT_EQ(plan("   ")->out_path, fallback);
    // Blanks around the path go, but it stays relative at this stage; run_lora_training joins it
    // to the data home later.
    EXPECT_EQ(plan("  out/a.safetensors ")->out_path, fs::path("out/a.safetensors"));
    // The size is clamped to 256 to 1024 without rounding to a step: 257 stays 257, while 4096
    // becomes 1024.
    for (auto [in, want] : std::vector<std::pair<uint32_t, uint32_t>>{{0, 256}, {256, 256}, {257, 257}, {4096, 1024}})
        EXPECT_EQ(plan("", in)->size, want) << in;
    EXPECT_EQ(plan("", 512, 0)->steps, 1u);
    EXPECT_EQ(plan("", 512, 5, 0)->lr, 1e-6);
    EXPECT_EQ(lora_output_path({"/no/such/dir", "", 1, 1, 512, 0}).error(), "数据集目录不存在: /no/such/dir");

    // The trainer overwrites the target: only an adapter file, never a folder.
    EXPECT_TRUE(plan("b.SafeTensors"));
    fs::create_directories(vx::paths::app_root() / "lora" / "dir.safetensors");
    // ".safetensors" is a file name without an extension to fs::path, and "x.safetensors/" ends in
    // an empty file name, so both fail. The message carries the trimmed path, " lora " as "lora".
    for (const char* bad : {"a.bin", "a", ".safetensors", "lora/dir.safetensors", " lora ", "x.safetensors/"})
        EXPECT_EQ(plan(bad).error(),
                  "LoRA 输出路径必须是 .safetensors 文件: " + std::string(vx::paths::trim_white_space(bad)))
            << bad;
}

TEST(TrainingNames, OneJobPerName) {
    auto first = TrainingNameHold::take("v");
    ASSERT_TRUE(first);
    EXPECT_EQ(TrainingNameHold::take("v").error(), "音色「v」正在训练中");
    EXPECT_TRUE(TrainingNameHold::take("w"));
    { auto moved = std::move(*first); }
    // The hold moved into the inner block and ended there. first is still alive at this point, so
    // a moved-from hold must no longer own the name.
    EXPECT_TRUE(TrainingNameHold::take("v"));
}

}  // namespace
}  // namespace vx::app::train
