// The training nodes on the stand-in trainers, the stand-in transcriber and
// real ffmpeg: how each reads its arguments, the GPU freed first, progress
// and outputs, cancel with no trainer left, the frame and voice datasets,
// IndexTTS training and the voice library with a real settings database.
#include "node_ops_fixture.h"

#include "vx/ffmpeg/ffmpeg_exe.h"
#include "vx/file.h"
#include "vx/kernel/settings.h"
#include "vx/paths.h"
#include "vx/shell/output_dirs.h"
#include "vx/testing/wait.h"
#include "vx/train/train_lines.h"
#include "vx/video/ffmpeg_run.h"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <thread>

namespace fs = std::filesystem;
using namespace vx::app::flow;
using vx::app::flow::testing::events_of;
using vx::app::flow::testing::NodeOps;
using ::testing::Contains;
using ::testing::Pair;

namespace {

class TrainNodes : public NodeOps {
protected:
    // The initialiser can use home because the base fixture is built first. The folder itself
    // exists only once the constructor body has created it.
    fs::path data = home.root() / "dataset";
    TrainNodes() {
        vx::paths::testing::reset();
        fs::create_directories(data);
        vx::standin::install_role("train_lora", vx::app::train_lora_exe_path());
        vx::standin::install_role("flow_train", vx::app::flow_train_exe_path());
    }
    ~TrainNodes() override { vx::paths::testing::reset(); }
    // The values after these flags in the role's last start.
    static std::map<std::string, std::string> flags(std::string_view role) {
        std::map<std::string, std::string> out;
        auto starts = events_of(role, "start");
        // A role that never started gives an empty map, so a lookup yields an empty string and the
        // comparison fails with a readable message.
        if (starts.empty()) return out;
        auto argv = starts.back()["argv"].get<std::vector<std::string>>();
        // Index 0 is the program, and the rest is read as flag and value pairs. For {exe, --steps,
        // 200, --lr, 0.0001} the loop visits 1 and 3. A last argument without a partner is
        // ignored, and a switch without a value would shift the pairs after it.
        for (size_t i = 1; i + 1 < argv.size(); i += 2) out[argv[i]] = argv[i + 1];
        return out;
    }
    fs::path media(const std::string& name, const std::string& lavfi, std::vector<std::string> extra = {}) {
        const fs::path p = home.root() / name;
        std::vector<std::string> argv{vx::app::ffmpeg::ffmpeg_command(), "-v", "error", "-y", "-f", "lavfi", "-i", lavfi};
        // The extra arguments go between the input and the output path, where ffmpeg applies them
        // to the output file.
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(p.string());
        // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
        // function that returns a path.
        EXPECT_TRUE(vx::app::video::run_ffmpeg(argv));
        return p;
    }
};

// Steps are held to 1 to 100000 and size to 256 to 1024, so 250000 becomes 100000 and 100 becomes
// 256. A seed of -7 becomes 0 and a rate of 0 is raised to 0.000001. A value of the wrong type
// counts as absent: 300.0 steps, the seed "3" and the rate "0.001" all give the defaults.
TEST_F(TrainNodes, LoraNodeReadsItsParamsAndOutputsTheWeights) {
    const struct {
        vx::Json args;
        const char *steps, *lr, *size, *seed;
    } cases[] = {
        {vx::Json::object(), "200", "0.0001", "512", "42"},
        {{{"steps", 0}, {"size", 100}, {"seed", -7}, {"lr", "0.001"}}, "1", "0.0001", "256", "0"},
        {{{"steps", -5}, {"size", 2048}, {"lr", 0}}, "1", "0.000001", "1024", "42"},
        {{{"steps", 250000}, {"size", 700}, {"lr", 0.00005}}, "100000", "0.00005", "700", "42"},
        {{{"steps", 300.0}, {"size", 600.0}, {"seed", "3"}}, "200", "0.0001", "512", "42"},
    };
    for (const auto& c : cases) {
        vx::Json args = c.args;
        args["dataset"] = data.string();
        auto r = dispatch("train:lora.train", args);
        ASSERT_TRUE(r) << r.error();
        auto f = flags("train_lora");
        EXPECT_EQ(f["--steps"], c.steps) << c.args;
        EXPECT_EQ(f["--lr"], c.lr) << c.args;
        EXPECT_EQ(f["--size"], c.size) << c.args;
        EXPECT_EQ(f["--seed"], c.seed) << c.args;
        // The node reports the same path it handed to the trainer, so the card's output and the
        // written file cannot drift apart.
        EXPECT_EQ((*r)["lora"], f["--out"]);
    }
    // No case names an out_path, so this is the default file.
    EXPECT_EQ(flags("train_lora")["--out"],
              (vx::paths::app_root() / "character" / "lora" / "role.safetensors").string());
    EXPECT_THAT(node.progress(), Contains(Pair("加载 FLUX 模型", std::nullopt)));
    // The fraction comes from the step counter, 200/200 giving 1.0, while a status line without a
    // counter carries no fraction.
    EXPECT_THAT(node.progress(), Contains(Pair("step 200/200  loss 0.00498", std::optional(1.0f))));
    // Each finished trainer has to leave the run's process list, which otherwise would go on
    // naming a process that has ended.
    EXPECT_TRUE(run->pids->snapshot().empty());
}

TEST_F(TrainNodes, ChecksFailAfterTheGpuIsFreed) {
    // A live session is needed first, or the empty session map checked below would prove nothing.
    auto session = get_or_start_session(*run, "echo", std::nullopt, {}, true);
    ASSERT_TRUE(session) << session.error();
    const fs::path file = home.root() / "file";
    vx::testing::write_file(file, "x");
    // The dataset is a file, not a folder, so the node fails, yet the session is gone afterwards.
    // That fixes the order: the GPU is freed before the arguments are checked.
    EXPECT_EQ(text(dispatch("train:lora.train", {{"dataset", file.string()}})), "error: 数据集目录不存在: " + file.string());
    EXPECT_TRUE(run->sessions.empty());
    EXPECT_EQ(text(dispatch("train:lora.train", {{"dataset", " "}})), "error: 缺少必填输入「dataset」");
    EXPECT_EQ(text(dispatch("train:lora.train", {{"dataset", data.string()}, {"out_path", "x.ckpt"}})),
              "error: LoRA 输出路径必须是 .safetensors 文件: x.ckpt");
    // All three refusals came before a trainer was launched.
    EXPECT_TRUE(events_of("train_lora", "start").empty());
}

TEST_F(TrainNodes, CancelLeavesNoTrainer) {
    // The hanging trainer never ends by itself, so the dispatch below can return only because of
    // the cancel.
    vx::standin::write_control({{"flow_train", {{"run", {{"fail", "hang"}}}}}});
    uint32_t pid = 0;
    std::jthread canceller([&] {
        vx::testing::wait_until([&] { return !run->pids->snapshot().empty(); });
        // The process id is noted before the cancel, because the run's list is emptied once the
        // trainer is gone and the id is needed to check that the process really ended.
        pid = run->pids->snapshot().at(0);
        node.cancel->store(true);
        node.stop.request_stop();
    });
    auto r = dispatch("train:voice.train", {{"name", "v"}, {"dataset", data.string()}});
    // Joining first makes the id written by the other thread safe to read here.
    canceller.join();
    EXPECT_EQ(text(r), "error: 训练已取消");
    EXPECT_TRUE(vx::testing::ends_within(static_cast<pid_t>(pid)));
    EXPECT_TRUE(run->pids->snapshot().empty());
    // A cancelled job must give the gate back, or the next GPU job would find it still held.
    EXPECT_FALSE(vx::app::gpu_gate()->holder());
}

TEST_F(TrainNodes, VoiceNodeNamesTheVoiceAndReadsCond) {
    EXPECT_EQ(text(dispatch("train:voice.train", vx::Json::object())), "error: 缺少必填输入「name」");
    // A name of just "_" is refused with the same message as an empty one.
    EXPECT_EQ(text(dispatch("train:voice.train", {{"name", "_"}, {"dataset", data.string()}})), "error: 音色名称不能为空");
    // Whole numbers are held to 0 or 1, so 5 becomes 1 and -1 becomes 0. The boolean false is not
    // a number and gives the default of 1, not 0.
    for (auto [cond, want] : std::vector<std::pair<vx::Json, std::string>>{{false, "1"}, {0, "0"}, {5, "1"}, {-1, "0"}}) {
        // The number of starts so far makes each name new, from a/b0 to a/b3, since a voice that
        // is already trained would be refused. The slash also shows that the folder takes the
        // cleaned name, such as a_b0.
        const std::string name = "a/b" + std::to_string(events_of("flow_train", "start").size());
        auto r = dispatch("train:voice.train", {{"name", name}, {"dataset", data.string()}, {"cond", cond}});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(flags("flow_train")["--cond"], want) << cond;
        EXPECT_EQ(flags("flow_train")["--steps"], "30");
        const fs::path dir = vx::app::voice_library_dir() / vx::app::sanitize_name(name);
        EXPECT_EQ(*r, vx::Json({{"voice", dir.filename().string()}, {"dir", dir.string()}}));
    }
    // A trained voice is refused before any trainer starts.
    const size_t started = events_of("flow_train", "start").size();
    EXPECT_EQ(text(dispatch("train:voice.train", {{"name", "a/b0"}, {"dataset", data.string()}})),
              "error: 音色「a_b0」已存在训练产物（如需重训请先删除）");
    EXPECT_EQ(events_of("flow_train", "start").size(), started);
}

// The folder starts with an image that has its own caption, which must survive, and with b.JPG,
// which must get none. New frames receive the trimmed caption, and the spaces around out_dir are
// dropped too.
TEST_F(TrainNodes, FramesNodeCaptionsOnlyWhatItMayTouch) {
    const fs::path clip = media("clip.final.mp4", "testsrc=s=320x180:r=10:d=2", {"-pix_fmt", "yuv420p"});
    const fs::path set = home.root() / "set";
    vx::testing::write_file(set / "a.png", "png");
    vx::testing::write_file(set / "a.txt", "mine");
    vx::testing::write_file(set / "b.JPG", "jpg");
    // fps as text counts as absent: one frame a second.
    auto r = dispatch("train:dataset.frames", {{"video", clip.string()}, {"out_dir", "  " + set.string() + " "},
                                               {"fps", "4"}, {"caption", "  cap  "}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, vx::Json({{"dataset", set.string()}}));
    EXPECT_EQ(vx::read_file(set / "a.txt").value_or(""), "mine");
    EXPECT_EQ(vx::read_file(set / "frame_0001.txt").value_or(""), "cap");
    EXPECT_FALSE(fs::exists(set / "b.txt"));
    // Two seconds at one frame a second give two frames, or three depending on how ffmpeg rounds,
    // but never four. Had the "4" been read as a rate, there would be about eight.
    EXPECT_FALSE(fs::exists(set / "frame_0004.jpg"));
    const auto seen = node.progress();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_THAT(seen[0], Pair("抽帧中（ffmpeg）", std::nullopt));
    // The count covers a.png as well as the new frames but not b.JPG: two frames make 3, and a
    // third makes 4.
    EXPECT_EQ(seen[1].first, fmt::format("已抽 {} 帧 → {}", fs::exists(set / "frame_0003.jpg") ? 4 : 3, set.string()));
    EXPECT_EQ(seen[1].second, std::optional(1.0f));

    EXPECT_EQ(text(dispatch("train:dataset.frames", {{"fps", 1}})), "error: 缺少必填输入「video」");
    // A three-second clip at the lowest rate gives no frame at all.
    const fs::path short_clip = media("short.mp4", "testsrc=s=320x180:r=10:d=3", {"-pix_fmt", "yuv420p"});
    EXPECT_EQ(text(dispatch("train:dataset.frames", {{"video", short_clip.string()}, {"fps", 0}})),
              "error: 抽帧失败: ffmpeg 没有抽出任何帧");
}

// The worker and its model files are laid out under the test home before the dispatch. With no
// name given, the dataset folder is called "voice".
TEST_F(TrainNodes, VoiceDatasetNodeSplitsOneRecording) {
    const fs::path models = home.data_home() / "models" / "transcribe";
    fs::create_directories(models / "sherpa-onnx-paraformer-zh-2023-09-14");
    vx::testing::write_file(models / "sherpa-onnx-punct-ct-transformer-zh-en-vocab272727-2024-04-12" / "model.onnx",
                            "onnx");
    vx::standin::install_role("vexlume-transcribe-worker",
                              home.data_home() / "worker/transcribe-worker/target/release/vexlume-transcribe-worker");
    const fs::path audio = media("take.wav", "sine=f=300:r=16000:d=3", {"-ac", "1"});
    // The minimum is given as text and so counts as absent, like the fps of the frames node.
    auto r = dispatch("train:dataset.voice", {{"audio", audio.string()}, {"min_seg_sec", "0.5"}});
    ASSERT_TRUE(r) << r.error();
    const fs::path dir = home.data_home() / "output" / "voice_datasets" / "voice";
    EXPECT_EQ(*r, vx::Json({{"dataset", dir.string()}}));
    // The stand-in's 1.5 s segments: two, both at least the default second.
    EXPECT_TRUE(fs::exists(dir / "utt_001.wav"));
    EXPECT_TRUE(fs::exists(dir / "utt_002.txt"));
    EXPECT_THAT(node.progress().back(), Pair(fmt::format("已切 2 段 → {}", dir.string()), std::optional(1.0f)));
    EXPECT_EQ(text(dispatch("train:dataset.voice", vx::Json::object())), "error: 缺少必填输入「audio」");
}

// A small base model folder and one recording with its transcript are enough for the job to run
// through. The test then covers a second training under the same name and a stop in the middle.
TEST_F(TrainNodes, IndexttsNodeRunsTheWholeJob) {
    const fs::path home_dir = vx::paths::data_home_dir();
    const fs::path base = home_dir / "models" / "index-tts" / "checkpoints_25";
    fs::create_directories(base / "onnx_25");
    vx::testing::write_file(base / "gpt.pth", "gpt");
    vx::testing::write_file(base / "multilingual_zh_ja_yue_char_del.tiktoken", "tok");
    vx::standin::install_role("vexlume-indextts-train-worker", home_dir / "worker" / "indextts-train-worker" / "target" /
                                                                    "release" / "vexlume-indextts-train-worker");
    vx::testing::write_file(data / "a.wav", "RIFF");
    vx::testing::write_file(data / "a.txt", "第一句");

    EXPECT_EQ(text(dispatch("train:indextts.train", vx::Json::object())), "error: 缺少必填输入「name」");
    // The name is trimmed and then cleaned, so " my/voice " ends up in the folder my_voice.
    auto r = dispatch("train:indextts.train", {{"name", " my/voice "}, {"dataset", data.string()}, {"epochs", 2}});
    ASSERT_TRUE(r) << r.error();
    const fs::path dir = vx::app::voice_library_dir() / "my_voice";
    EXPECT_EQ(*r, vx::Json({{"voice", "my_voice"}, {"dir", dir.string()}}));
    EXPECT_TRUE(fs::is_directory(dir / "onnx_25"));
    // The stages share one progress scale: extracted features stand at 0.3 and writing back the
    // weights at 0.92.
    EXPECT_THAT(node.progress(), Contains(Pair("特征提取完成", std::optional(0.3f))));
    EXPECT_THAT(node.progress(), Contains(Pair("ONNX 权重写回中", std::optional(0.92f))));
    EXPECT_TRUE(run->pids->snapshot().empty());

    // The count is taken after the full run. It shows that the refusal starts nothing, and it is
    // the base for the wait further down.
    const size_t started = events_of("vexlume-indextts-train-worker", "start").size();
    EXPECT_EQ(text(dispatch("train:indextts.train", {{"name", "my/voice"}, {"dataset", data.string()}})),
              "error: 训练音色「my_voice」已存在（如需重训请先删除）");
    EXPECT_EQ(events_of("vexlume-indextts-train-worker", "start").size(), started);

    // A stop (the node's time-out) ends a trainer that prints nothing.
    vx::standin::write_control({{"vexlume-indextts-train-worker", {{"train", {{"fail", "hang"}}}}}});
    std::jthread stopper([&] {
        // The hang is set on the train step alone, so the stop waits for the second new start.
        // Stopping at the first would end the job before it reached the hanging trainer.
        vx::testing::wait_until([&] { return events_of("vexlume-indextts-train-worker", "start").size() == started + 2; });
        // Only the stop is requested and the cancel flag stays unset, yet the node answers with
        // the same message as a cancel.
        node.stop.request_stop();
    });
    // The name must be a new one, or the job would be refused as already trained before the worker
    // starts.
    EXPECT_EQ(text(dispatch("train:indextts.train", {{"name", "other"}, {"dataset", data.string()}})), "error: 训练已取消");
    EXPECT_FALSE(vx::app::gpu_gate()->holder());
}

TEST_F(TrainNodes, LibrarySaveNodeAndTheDefaultVoice) {
    ASSERT_TRUE(run->kernel.init());
    auto db = *run->kernel.db();
    auto settings = [&] {
        // The "-" default marks a setting that was never written, which an empty stored text could
        // not be told from otherwise.
        return std::pair{vx::kernel::setting_or_default(db, "cosyvoice3.referenceAudio", "-"),
                         vx::kernel::setting_or_default(db, "cosyvoice3.referenceText", "-")};
    };
    vx::testing::write_file(home.root() / "take.MP3", "mp3");
    // The text "true" is not the boolean true, so the voice is saved but the default settings stay
    // unwritten. The copy keeps the source's extension with its capitals.
    auto r = dispatch("voice:library.save",
                      {{"name", "a/b"}, {"audio", (home.root() / "take.MP3").string()}, {"set_default", "true"}});
    ASSERT_TRUE(r) << r.error();
    const fs::path dir = vx::app::voice_library_dir() / "a_b";
    EXPECT_EQ(vx::json::write(*r),
              vx::json::write(vx::Json({{"audio", (dir / "audio.MP3").string()}, {"text", ""}, {"voice", "a_b"}})));
    // The transcript file is written even when no text is given. The fallback "-" tells a missing
    // file from an empty one.
    EXPECT_EQ(vx::read_file(dir / "text.txt").value_or("-"), "");
    EXPECT_EQ(settings(), std::pair(std::string("-"), std::string("-")));
    EXPECT_THAT(node.progress().front(), Pair("写入音色库…", std::nullopt));

    vx::testing::write_file(home.root() / "plain", "wav");
    // A source without an extension is stored as audio.wav. With a real true, both settings are
    // written, and the audio one points at the library's copy and not at the source file.
    auto chosen = dispatch("voice:library.save",
                           {{"name", "b"}, {"audio", (home.root() / "plain").string()}, {"text", "你好"}, {"set_default", true}});
    ASSERT_TRUE(chosen) << chosen.error();
    const fs::path b = vx::app::voice_library_dir() / "b" / "audio.wav";
    EXPECT_EQ(settings(), std::pair(b.string(), std::string("你好")));
    EXPECT_EQ(text(dispatch("voice:library.save", {{"audio", b.string()}})), "error: 缺少必填输入「name」");
}

}  // namespace
