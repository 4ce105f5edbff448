// The speech command end to end: vxinvoke as a child process, the kernel's
// built-in speech engine initialised with its default settings on a models
// folder of the tiny files, one 24 kHz WAV of the expected length written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "vx/json.h"
#include "vx/process.h"
#include "vx/testing/test_home.h"

namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = VX_ENGINE_FIXTURES;

uint32_t le32(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v |= uint32_t(uint8_t(bytes[at + i])) << (8 * i);
    return v;
}

TEST(SynthesizeCommand, WritesTheUtteranceIntoTheOutputFolder) {
    vx::testing::TestHome home;
    const fs::path models = home.data_home() / "models", dir = models / "cosyvoice";
    fs::create_directories(models);
    const fs::path output = home.data_home() / "output";  // not there yet: a fresh data home
    fs::copy(kFixtures / "pipeline", dir, fs::copy_options::recursive);
    fs::copy_file(kFixtures / "cfm" / "flow.decoder.estimator.fp32.onnx", dir / "flow.decoder.estimator.fp32.onnx");
    fs::copy_file(kFixtures / "hift" / "hift_noistft.onnx", dir / "hift_noistft.onnx");
    for (const char* f : {"mel_fbank.onnx", "campplus.onnx", "whisper_logmel.onnx", "speech_tokenizer_v2.onnx",
                          "feat_mel_24k.onnx"})
        fs::copy_file(kFixtures / "frontend" / f, dir / f);

    vx::ProcessOptions o;
    o.argv = {VX_VXINVOKE_EXE, "synthesize_tts", R"({"params":{"text":"abcd","voice":"zero_shot_female","speed":1.0}})"};
    o.env = home.env();
    if (const char* path = std::getenv("PATH")) o.env->push_back(std::string("PATH=") + path);
    auto p = vx::Process::start(std::move(o));
    ASSERT_TRUE(p) << p.error();
    auto c = p->collect(vx::deadline_after(std::chrono::seconds(120)));
    ASSERT_TRUE(c);
    ASSERT_EQ(c->status.code.value_or(-1), 0) << c->err;
    auto reply = vx::json::parse(c->out);
    ASSERT_TRUE(reply) << c->out;
    // Two speech tokens per text byte: 8 tokens, 16 mel frames, 7680 samples.
    EXPECT_EQ((*reply)["duration_ms"], 320) << c->out;
    const fs::path wav = (*reply)["audio_path"].get<std::string>();
    EXPECT_EQ(wav.parent_path(), output);
    EXPECT_TRUE(wav.filename().string().ends_with("_cosyvoice.wav")) << wav;
    std::ifstream in(wav, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 44u + 2 * 7680);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(le32(bytes, 24), 24000u);  // sample rate
    EXPECT_EQ(le32(bytes, 40), 2u * 7680);
}

}  // namespace
