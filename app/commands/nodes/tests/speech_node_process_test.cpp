// The speech card on a trained CosyVoice3 voice, end to end: vxinvoke runs a
// one-node graph through flow_run, the kernel's own speech engine loads the
// tiny model folder with its default settings and the voice's decoder, and
// the card's WAV lands in the run's artifacts at 24 kHz and the expected length.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "vx/json.h"
#include "vx/plugins/cosyvoice/testing/engine_folder.h"
#include "vx/process.h"
#include "vx/testing/test_home.h"
#include "vx/testing/wait.h"

namespace {

namespace fs = std::filesystem;

namespace cvt = vx::plugins::cosyvoice::testing;
const fs::path& kFixtures = cvt::kEngineFixtures;

uint32_t le32(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v |= uint32_t(uint8_t(bytes[at + i])) << (8 * i);
    return v;
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SpeechNodeProcess, TrainedCosyvoiceVoiceRunsOnTheEngine) {
    vx::testing::TestHome home;
    cvt::lay_engine_folder(home.data_home() / "models" / "cosyvoice3", cvt::FolderFlow::wide_heads);
    const fs::path voice = home.data_home() / "output" / "voice_library" / "Anna";
    fs::create_directories(voice);
    fs::copy_file(kFixtures / "wide_heads" / "flow_decoder.safetensors", voice / "flow_decoder.safetensors");
    std::string emb = "[";
    for (int i = 0; i < 192; ++i) emb += fmt::format("{}{}", i ? "," : "", 0.01 * i);
    vx::testing::write_file(voice / "spk_emb.json", emb + "]");

    const std::string graph =
        R"({"graph":{"nodes":[{"id":"say","type":"tts:tts.synthesize","params":{"text":"abcd","voice":"Anna"}}],)"
        R"("edges":[]},"executionId":"speech-e2e"})";
    vx::ProcessOptions o;
    o.argv = {VX_VXINVOKE_EXE, "flow_run", graph};
    o.env = home.child_env();
    auto p = vx::Process::start(std::move(o));
    ASSERT_TRUE(p) << p.error();
    auto c = p->collect(vx::deadline_after(vx::testing::scaled(std::chrono::seconds(540))));
    ASSERT_TRUE(c);
    ASSERT_EQ(c->status.code.value_or(-1), 0) << c->err;
    auto reply = vx::json::parse(c->out);
    ASSERT_TRUE(reply) << c->out;
    ASSERT_EQ((*reply)["status"], "succeeded") << c->out;
    const vx::Json& node = (*reply)["nodes"][0];
    const fs::path wav = node["outputs"]["audio"].get<std::string>();
    EXPECT_EQ(wav.parent_path().filename(), "artifacts") << wav;
    // Two speech tokens per text byte: 8 tokens, 16 mel frames, 7680 samples.
    const std::string bytes = read(wav);
    ASSERT_EQ(bytes.size(), 44u + 2 * 7680) << wav;
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(le32(bytes, 24), 24000u);  // sample rate
    EXPECT_EQ(le32(bytes, 40), 2u * 7680);
    EXPECT_NE(bytes.substr(44), std::string(2 * 7680, '\0')) << "the voice produced silence";
}

}  // namespace
