// The speech commands end to end: vxinvoke as a child process, the kernel's
// built-in speech engine initialised with its default settings on a models
// folder of the tiny files: one 24 kHz WAV of the expected length written
// (and the library's listing of the output folder showing only it),
// and a streamed utterance whose chunks arrive as channel events before its
// reply, zero-shot with and without a flow model in the folder and for a
// trained voice.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "vx/json.h"
#include "vx/plugins/cosyvoice/testing/engine_folder.h"
#include "vx/process.h"
#include "vx/testing/test_home.h"

namespace {

namespace fs = std::filesystem;
using vx::plugins::cosyvoice::testing::FolderFlow;
using vx::plugins::cosyvoice::testing::kEngineFixtures;
using vx::plugins::cosyvoice::testing::lay_engine_folder;

uint32_t le32(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v |= uint32_t(uint8_t(bytes[at + i])) << (8 * i);
    return v;
}

// The engine's model folder of the tiny files in `home`.
fs::path lay_models(const vx::testing::TestHome& home, FolderFlow flow) {
    return lay_engine_folder(home.data_home() / "models" / "cosyvoice3", flow);
}

// vxinvoke's reply to one command, `args` before it on its command line. The
// engine computes on one thread: on tiny graphs more only wait for each
// other, and on a busy machine many times longer.
std::optional<vx::CollectedOutput> invoke(const vx::testing::TestHome& home, std::vector<std::string> args) {
    vx::ProcessOptions o;
    o.argv = {VX_VXINVOKE_EXE};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = home.child_env();
    o.env->push_back("VEXLUME_THREADS=1");
    auto p = vx::Process::start(std::move(o));
    EXPECT_TRUE(p) << p.error();
    if (!p) return std::nullopt;
    auto c = p->collect(vx::deadline_after(std::chrono::seconds(240)));
    EXPECT_TRUE(c);
    if (!c) return std::nullopt;
    return std::move(*c);
}

TEST(SynthesizeCommand, WritesTheUtteranceIntoTheOutputFolder) {
    vx::testing::TestHome home;
    lay_models(home, FolderFlow::none);
    const fs::path output = home.data_home() / "output";  // not there yet: a fresh data home

    auto c = invoke(home, {"synthesize_tts", R"({"params":{"text":"abcd","voice":"zero_shot_female","speed":1.0}})"});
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

    // The library's root lists the utterance and no debug record, which the
    // engine keeps in a folder of its own under the cache folder.
    auto listed = invoke(home, {"workspace_list", R"({"sub":null})"});
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->status.code.value_or(-1), 0) << listed->err;
    auto rows = vx::json::parse(listed->out);
    ASSERT_TRUE(rows && rows->is_array()) << listed->out;
    std::vector<std::string> names;
    for (const auto& row : *rows) names.push_back(row["name"].get<std::string>());
    EXPECT_EQ(names, std::vector<std::string>{wav.filename().string()}) << listed->out;
    std::ifstream record(home.data_home() / "cache" / "cosyvoice" / "cosyvoice_debug.txt");
    const std::string text((std::istreambuf_iterator<char>(record)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\ntext: abcd\nvoice: zero_shot_female\n"), std::string::npos) << text;
}

TEST(SynthesizeCommand, StreamDeliversItsChunksThenItsReply) {
    struct Case {
        const char* name;
        bool flow_model;  // the wide-headed flow model in the folder, loadable at the default geometry
        const char* voice;
    } cases[] = {{"zero-shot, no flow model", false, "zero_shot_female"},
                 {"zero-shot beside a flow model", true, "zero_shot_female"},
                 {"trained voice", true, "Anna"}};
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        vx::testing::TestHome home;
        lay_models(home, t.flow_model ? FolderFlow::wide_heads : FolderFlow::none);
        const fs::path voice = home.data_home() / "output" / "voice_library" / "Anna";
        fs::create_directories(voice);
        fs::copy_file(kEngineFixtures / "wide_heads" / "flow_decoder.safetensors", voice / "flow_decoder.safetensors");
        std::string emb = "[0";
        for (int i = 1; i < 192; ++i) emb += "," + std::to_string(0.01 * i);
        vx::testing::write_file(voice / "spk_emb.json", emb + "]");

        const fs::path events = home.root() / "events.jsonl";
        const vx::Json args = {{"params", {{"text", "abcd"}, {"voice", t.voice}, {"speed", 1.0}}},
                               {"channel", "__CHANNEL__:7"}};
        auto c = invoke(home, {"--events", events.string(), "synthesize_tts_stream", vx::json::write(args)});
        ASSERT_TRUE(c);
        ASSERT_EQ(c->status.code.value_or(-1), 0) << c->err;
        auto reply = vx::json::parse(c->out);
        ASSERT_TRUE(reply) << c->out;
        // Two speech tokens per text byte: 8 tokens, 16 mel frames, 7680 samples in one chunk and the tail.
        EXPECT_EQ((*reply)["duration_ms"], 320) << c->out;
        EXPECT_EQ((*reply)["audio_path"], "") << c->out;

        std::ifstream in(events);
        std::vector<vx::Json> chunks;
        for (std::string line; std::getline(in, line);) {
            auto e = vx::json::parse(line);
            ASSERT_TRUE(e) << line;
            if ((*e)["event"] != "__CHANNEL__:7") continue;
            auto chunk = vx::json::parse((*e)["payload"].get<std::string>());
            ASSERT_TRUE(chunk) << line;
            chunks.push_back(*chunk);
        }
        ASSERT_EQ(chunks.size(), 2u);
        EXPECT_EQ(chunks[0]["sample_rate"], 24000);
        EXPECT_EQ(chunks[0]["finished"], false);
        EXPECT_EQ(chunks[0]["pcm"].size(), 7680u - 480);
        EXPECT_EQ(chunks[1]["finished"], true);
        EXPECT_EQ(chunks[1]["pcm"].size(), 480u);
    }
}

}  // namespace
