// One whole training flow through flow_run (vx::app::invoke): a video cut
// into a frame dataset for a LoRA, a recording split into a voice dataset
// for both voice trainers and saved to the library as the default voice,
// on the stand-in trainers, real ffmpeg and the data home's settings database.
#include "vx/dispatch/dispatch.h"
#include "vx/dispatch/invoke.h"
#include "vx/ffmpeg/ffmpeg_exe.h"
#include "vx/kernel/kernel.h"
#include "vx/kernel/settings.h"
#include "vx/models/manifest.h"
#include "vx/models/readiness.h"
#include "vx/paths.h"
#include "vx/shell/output_dirs.h"
#include "vx/standin/model_files.h"
#include "vx/standin/standin_testing.h"
#include "vx/testing/test_home.h"
#include "vx/train/train_lines.h"
#include "vx/video/ffmpeg_run.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace vx::app;

namespace {

// Runs a training graph on a data home that each test gets afresh, with media rendered on the
// spot. The home is declared before the kernel and so is destroyed after it, which keeps the
// settings database's folder in place for as long as the kernel lives.
struct FlowRunTraining : ::testing::Test {
    vx::testing::TestHome home;
    vx::kernel::Kernel kernel;

    // Paths first, then the kernel, then the dispatcher that is handed the kernel. TearDown stops
    // the dispatcher while the kernel member is still alive.
    void SetUp() override {
        vx::paths::testing::reset();
        ASSERT_TRUE(kernel.init());
        restart_dispatcher(kernel);
    }
    void TearDown() override {
        stop_dispatcher();
        vx::paths::testing::reset();
    }
    // Renders a synthetic ffmpeg source into the home folder. `extra` goes between the input and
    // the output path, where ffmpeg reads options as belonging to the output. A failed render is
    // only recorded, and the path is returned all the same.
    fs::path media(const std::string& name, const std::string& lavfi, std::vector<std::string> extra) {
        const fs::path p = home.root() / name;
        std::vector<std::string> argv{ffmpeg::ffmpeg_command(), "-v", "error", "-y", "-f", "lavfi", "-i", lavfi};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(p.string());
        EXPECT_TRUE(video::run_ffmpeg(argv));
        return p;
    }
};

TEST_F(FlowRunTraining, FromMediaToTrainedWeightsAndALibraryVoice) {
    const fs::path dh = vx::paths::data_home_dir();
    // Models, trainers and workers are all put in place before the graph is run, since its nodes
    // look for them only then.
    vx::standin::place_model_files({"flux-dev-gguf", "flux-text-encoders", "flux-tokenizers", "flux-vae", "cosyvoice3", "indextts25",
                  "transcribe-paraformer"});
    vx::testing::write_file(dh / "models" / "transcribe" / "sherpa-onnx-punct-ct-transformer-zh-en-vocab272727-2024-04-12" /
                                "model.onnx",
                            "onnx");
    const fs::path base = dh / "models" / "index-tts" / "checkpoints_25";
    fs::create_directories(base / "onnx_25");
    vx::testing::write_file(base / "multilingual_zh_ja_yue_char_del.tiktoken", "tok");
    // The two trainers have functions that give their paths; for the two workers below, the path
    // under the data home is spelled out and has to match the place where the nodes look.
    vx::standin::install_role("train_lora", train_lora_exe_path());
    vx::standin::install_role("flow_train", flow_train_exe_path());
    vx::standin::install_role("vexlume-indextts-train-worker",
                              dh / "worker/indextts-train-worker/target/release/vexlume-indextts-train-worker");
    vx::standin::install_role("vexlume-transcribe-worker",
                              dh / "worker/transcribe-worker/target/release/vexlume-transcribe-worker");

    // Two seconds at 10 frames a second give the frames node 20 pictures to choose from.
    const fs::path clip = media("clip.mp4", "testsrc=s=320x180:r=10:d=2", {"-pix_fmt", "yuv420p"});
    const fs::path take = media("take.wav", "sine=f=300:r=16000:d=3", {"-ac", "1"});
    // The folder is only named here and not created; the frames node gets it as out_dir and must
    // return the same path as its dataset.
    const fs::path set = home.root() / "frames";
    // Two separate parts run in one graph: video to frames to LoRA, and one recording that is used
    // twice. The split dataset feeds both voice trainers, while the library takes the audio
    // straight from the loader.
    auto graph = vx::json::parse(fmt::format(R"({{"nodes":[
        {{"id":"v","type":"core:video","params":{{"path":"{}"}}}},
        {{"id":"frames","type":"train:dataset.frames","params":{{"out_dir":"{}"}}}},
        {{"id":"lora","type":"train:lora.train","params":{{"steps":3}}}},
        {{"id":"a","type":"core:audio","params":{{"path":"{}"}}}},
        {{"id":"ds","type":"train:dataset.voice","params":{{}}}},
        {{"id":"cv","type":"train:voice.train","params":{{"name":"v1","steps":2}}}},
        {{"id":"it","type":"train:indextts.train","params":{{"name":"v2","epochs":2}}}},
        {{"id":"save","type":"voice:library.save","params":{{"name":"ref","text":"你好","set_default":true}}}}],
      "edges":[
        {{"from":"v","from_port":"video","to":"frames","to_port":"video"}},
        {{"from":"frames","from_port":"dataset","to":"lora","to_port":"dataset"}},
        {{"from":"a","from_port":"audio","to":"ds","to_port":"audio"}},
        {{"from":"ds","from_port":"dataset","to":"cv","to_port":"dataset"}},
        {{"from":"ds","from_port":"dataset","to":"it","to_port":"dataset"}},
        {{"from":"a","from_port":"audio","to":"save","to_port":"audio"}}]}})",
                                             clip.string(), set.string(), take.string()))
                     .value();
    auto outcome = invoke("flow_run", {{"graph", graph}, {"executionId", "train-e2e"}});
    ASSERT_TRUE(outcome) << outcome.error();
    ASSERT_EQ((*outcome)["status"], "succeeded") << outcome->dump();
    std::map<std::string, vx::Json> out;
    for (const auto& n : (*outcome)["nodes"]) out[n["nodeId"].get<std::string>()] = n["outputs"];

    EXPECT_EQ(out["frames"]["dataset"], set.string());
    // Each picture in a LoRA dataset has a text file of the same name beside it, and the numbering
    // starts at 1 with four digits.
    EXPECT_TRUE(fs::exists(set / "frame_0001.txt"));
    EXPECT_GT(fs::file_size(out["lora"]["lora"].get<std::string>()), 0u);
    EXPECT_EQ(out["cv"]["voice"], "v1");
    EXPECT_TRUE(fs::exists(fs::path(out["cv"]["dir"].get<std::string>()) / "flow_decoder.safetensors"));
    EXPECT_EQ(out["it"]["voice"], "v2");
    EXPECT_TRUE(fs::is_directory(fs::path(out["it"]["dir"].get<std::string>()) / "onnx_25"));
    // The library makes a folder from the "name" parameter and stores the recording as audio.wav,
    // whatever the source file was called; here take.wav becomes ref/audio.wav.
    const fs::path saved = voice_library_dir() / "ref" / "audio.wav";
    EXPECT_EQ(out["save"]["audio"], saved.string());
    auto db = *kernel.db();
    // The fallback "-" cannot be mistaken for a saved value, so a setting that was never written
    // fails the comparison. Both settings come from set_default, the path naming the library's
    // copy and not the original recording.
    EXPECT_EQ(vx::kernel::setting_or_default(db, "cosyvoice3.referenceAudio", "-"), saved.string());
    EXPECT_EQ(vx::kernel::setting_or_default(db, "cosyvoice3.referenceText", "-"), "你好");
}

}  // namespace
