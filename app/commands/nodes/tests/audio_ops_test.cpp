// The speech and transcription nodes on the stand-in workers: the speech
// card's jobs, replies and trained-voice roads (IndexTTS weights between two
// session stops, the in-process engine through a test speech plugin), the
// speech steps on one session, and the transcriber's command lines, answers,
// failures, output cap and cancellation.
#include "node_ops_fixture.h"

#include "vx/flow/nodes/audio_ops.h"
#include "vx/plugins/tts.h"
#include "vx/shell/output_dirs.h"
#include "vx/shell/wav.h"
#include "vx/testing/wait.h"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <future>

namespace fs = std::filesystem;
using namespace vx::app::flow;
using vx::app::flow::testing::events_of;
using vx::app::flow::testing::NodeOps;

namespace {

constexpr std::string_view kCosy = "vexlume-cosyvoice3-worker";
constexpr std::string_view kIndex = "vexlume-indextts-worker";
constexpr std::string_view kTranscribe = "vexlume-transcribe-worker";

// A speech plugin that writes a short WAV, or fails when asked to.
struct TestTts final : vx::plugins::TtsPlugin {
    fs::path dir;
    bool fail = false;
    std::vector<vx::records::TTSRequest> seen;
    explicit TestTts(fs::path d) : dir(std::move(d)) {}
    std::string id() const override { return "plugin-tts"; }
    std::string name() const override { return "test"; }
    std::string description() const override { return "test"; }
    Result<void> initialize() override { return {}; }
    Result<void> shutdown() override { return {}; }
    Result<vx::plugins::TtsAudio> synthesize(vx::records::TTSRequest request, std::stop_token) override {
        // Recorded before the failure check, so a failing call is seen too.
        seen.push_back(request);
        if (fail) return std::unexpected(vx::kernel::KernelError::inference_failed("flow decoder broke"));
        const fs::path wav = dir / "engine.wav";
        // The content is a recognisable marker; the engine test compares the finished artifact
        // with exactly these bytes.
        vx::testing::write_file(wav, "RIFF....WAVEfmt ");
        return vx::plugins::TtsAudio{wav.string(), 100};
    }
    Result<vx::plugins::TtsAudio> synthesize_stream(vx::records::TTSRequest, vx::plugins::TtsChunkSink,
                                                    std::stop_token) override {
        // Streaming is an error, so a road that took it instead of synthesize would fail the test.
        return std::unexpected(vx::kernel::KernelError::internal("not used"));
    }
    std::vector<vx::records::VoiceInfo> list_voices() const override { return {}; }
};

class AudioOps : public NodeOps {
protected:
    AudioOps() {
        for (auto [worker, role] : {std::pair{"cosyvoice3", kCosy}, {"indextts", kIndex}, {"transcribe", kTranscribe}})
            run->workers[worker] = WorkerSpec{vx::standin::role_exe(role), {}, {}};
    }
    // A silent 16 kHz mono WAV of one second.
    std::string wav(std::string name = "ref.wav") {
        const fs::path p = home.root() / name;
        std::string b;
        // WAV fields are little-endian, so the lowest byte goes first whatever the host's byte
        // order.
        auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(v >> (8 * i))); };
        auto u16 = [&](uint16_t v) { for (int i = 0; i < 2; ++i) b.push_back(static_cast<char>(v >> (8 * i))); };
        b += "RIFF";
        // The RIFF size leaves out its own 8 leading bytes: 44 header bytes - 8 = 36, plus 32000
        // of samples.
        u32(36 + 32000);
        b += "WAVEfmt ";
        // A 16-byte format chunk: PCM, one channel, 16000 samples a second, 16000 * 2 = 32000
        // bytes a second, 2 bytes a frame, 16 bits a sample. The 32000 data bytes therefore last
        // one second.
        u32(16);
        u16(1);
        u16(1);
        u32(16000);
        u32(32000);
        u16(2);
        u16(16);
        b += "data";
        u32(32000);
        b.append(32000, '\0');
        vx::testing::write_file(p, b);
        return p.string();
    }
    // Builds a voice folder in the library. A name ending in "/" becomes a directory, any other a
    // one-byte file, which suffices where only names matter.
    fs::path voice(std::string_view name, std::initializer_list<std::string_view> files) {
        const fs::path dir = vx::app::voice_library_dir() / std::string(name);
        fs::create_directories(dir);
        for (auto f : files) {
            if (f.ends_with("/")) fs::create_directories(dir / f);
            else vx::testing::write_file(dir / f, "x");
        }
        return dir;
    }
    // A plugin that is not registered counts as not loaded as well, so a false result alone does
    // not prove an unload.
    bool plugin_loaded() {
        for (const auto& p : run->kernel.list_plugins())
            if (p.id == "plugin-tts") return p.loaded;
        return false;
    }
    // Arguments of the k-th transcriber start, counted from 0, without the program path in front.
    // A missing start throws through at().
    std::vector<std::string> argv_of(std::size_t k) {
        std::vector<std::string> out;
        const auto started = events_of(kTranscribe, "start");
        for (const auto& a : started.at(k)["argv"]) out.push_back(a.get<std::string>());
        return std::vector<std::string>(out.begin() + 1, out.end());
    }
    // Has to run before the dispatch it is meant for. It replaces only the "transcribe" entry;
    // other settings in control stay.
    void transcriber(vx::Json entry) {
        control[std::string(kTranscribe)]["transcribe"] = std::move(entry);
        vx::standin::write_control(control);
    }
    std::vector<fs::path> work_dirs(std::string_view prefix) {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(artifacts()))
            if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
        // Directory iteration has no set order, so the result is sorted to stay repeatable.
        std::ranges::sort(out);
        return out;
    }
};

TEST_F(AudioOps, SpeechCardMovesItsArgumentsAndNamesTheModel) {
    const std::string ref = wav();
    // Sets up both conflicts at once: ref_text and prompt_text compete for one job field, where
    // ref_text is expected to win, and a voice of blanks has to count as none.
    auto r = dispatch("tts:tts.synthesize", {{"text", "你好"}, {"prompt_text", "参数"}, {"ref_text", "输入"},
                                             {"ref_audio", ref}, {"voice", "  "}, {"model", "cosyvoice3"}, {"lang", "zh"}});
    ASSERT_TRUE(r) << r.error();
    vx::Json job = jobs(kCosy).at(0);
    // These keys steer the card or are renamed; the job must not carry them under their old names.
    for (auto gone : {"model", "ref_audio", "ref_text", "voice"}) EXPECT_FALSE(job.contains(gone)) << gone;
    EXPECT_EQ(job["reference_audio"], ref);
    EXPECT_EQ(job["prompt_text"], "输入");
    EXPECT_EQ(job["lang"], "zh");
    EXPECT_EQ(job["cmd"], "tts");
    EXPECT_TRUE(fresh_artifact(job["output"].get<std::string>(), "cosyvoice3_", ".wav")) << job["output"];
    // The node's result has to name the same file the job told the worker to write.
    EXPECT_EQ((*r)["audio"], job["output"]);
    EXPECT_TRUE(fs::is_regular_file(job["output"].get<std::string>()));
    EXPECT_EQ(inits(kCosy).at(0), vx::Json({{"cmd", "init"}, {"model_dir", (models() / "cosyvoice3").string()}}));

    // The model picks the worker; a non-text voice is no trained voice.
    ASSERT_TRUE(dispatch("tts:tts.synthesize", {{"text", "好"}, {"model", "indextts"}, {"voice", 3}}));
    // Shows that the number given as voice is dropped too, instead of being passed on or taken for
    // a folder name.
    job = jobs(kIndex).at(0);
    EXPECT_FALSE(job.contains("model"));
    EXPECT_FALSE(job.contains("voice"));
    EXPECT_TRUE(fresh_artifact(job["output"].get<std::string>(), "indextts_", ".wav")) << job["output"];
    EXPECT_EQ(inits(kIndex).at(0)["model_dir"], (models() / "index-tts" / "checkpoints_25").string());
}

TEST_F(AudioOps, SpeechCardReadsTheAudioPathFromOutputOrOutputs) {
    // want is the whole result or error text. Within output, "path" is preferred to "audio"; in
    // outputs a path that is not text is passed over for the next entry; a path at the top level
    // does not count.
    const struct {
        std::string line, want;
    } cases[] = {
        {R"({"output":"X.wav"})", R"({"audio":"X.wav"})"},
        {R"({"output":{"audio":"A","path":"P"}})", R"({"audio":"P"})"},
        {R"({"outputs":[{"path":1},{"audio":"B"}]})", R"({"audio":"B"})"},
        {R"({"path":"T","output":{"other":"x"}})", "error: tts worker 返回里没有音频路径"},
    };
    for (const auto& c : cases) {
        reply_with(kCosy, "tts", c.line);
        EXPECT_EQ(text(dispatch("tts:tts.synthesize", {{"text", "好"}})), c.want) << c.line;
    }
    // The four dispatches must have shared one worker, bad reply included: an unusable answer does
    // not end the session.
    EXPECT_EQ(starts(kCosy), 1u);
}

TEST_F(AudioOps, IndexttsReferencePrefersAudioThenByteOrder) {
    // Audio files win over other types, and the extension's case does not matter. Among several,
    // byte order decides: "R" sorts before "r", so Reference.MP3 beats reference.ogg. A name needs
    // the dot, yet "reference." with nothing after it is accepted.
    const struct {
        std::vector<std::string_view> files;
        std::string want;  // file name, or the error
    } cases[] = {
        {{"onnx_25/", "reference.txt", "reference.wav"}, "reference.wav"},
        {{"onnx_25/", "reference.txt", "Reference.MP3", "reference.ogg"}, "Reference.MP3"},
        {{"onnx_25/", "reference.txt"}, "reference.txt"},
        {{"onnx_25/", "reference."}, "reference."},
        {{"onnx_25/", "reference", "ref.wav"}, "error: IndexTTS 训练音色 {} 找不到 reference.* 参考音频"},
        {{"reference.wav"}, "error: IndexTTS 训练音色目录 {} 缺少 onnx_25/ 权重"},
    };
    int k = 0;
    for (const auto& c : cases) {
        // Each case gets its own folder, v0, v1 and so on, so files of one cannot satisfy another.
        const fs::path dir = home.root() / fmt::format("v{}", k++);
        fs::create_directories(dir);
        for (auto f : c.files) {
            if (f.ends_with("/")) fs::create_directories(dir / f);
            else vx::testing::write_file(dir / f, "x");
        }
        auto found = audio_ops::find_indextts_reference(dir);
        if (c.want.starts_with("error: ")) {
            std::string want = c.want.substr(7);
            // Puts the case's folder into the expected text, since its path is known only at run
            // time.
            want.replace(want.find("{}"), 2, dir.string());
            EXPECT_EQ(found.error(), want);
        } else {
            ASSERT_TRUE(found) << found.error();
            EXPECT_EQ(found->first, dir / "onnx_25");
            EXPECT_EQ(found->second, (dir / c.want).string());
        }
    }
}

// Both stops around the trained job: it runs on a session of the voice's
// weights even after a base-model node, and the next base node gets a fresh
// base session.
TEST_F(AudioOps, TrainedIndexttsVoiceRunsOnItsOwnWeights) {
    // The text file sits beside the audio so that the job below also proves that the audio is
    // chosen.
    const fs::path dir = voice("主播", {"onnx_25/", "reference.txt", "reference.wav"});
    const std::string ref = wav();
    ASSERT_TRUE(dispatch("tts:tts.synthesize", {{"text", "一"}, {"model", "indextts"}}));
    // Names no model, pads the voice with blanks and passes a reference of its own; the voice's
    // folder is expected to settle the worker, the weights and the reference.
    auto r = dispatch("tts:tts.synthesize", {{"text", "二"}, {"voice", " 主播 "}, {"ref_audio", ref}});
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(dispatch("tts:tts.synthesize", {{"text", "三"}, {"model", "indextts"}}));

    const std::string base = (models() / "index-tts" / "checkpoints_25").string();
    std::vector<std::string> dirs;
    for (const auto& i : inits(kIndex)) dirs.push_back(i["model_dir"]);
    // Three init messages in this order prove both stops: a reused session would leave out the
    // second or third entry.
    EXPECT_EQ(dirs, (std::vector<std::string>{base, (dir / "onnx_25").string(), base}));
    EXPECT_EQ(jobs(kIndex).at(1)["reference_audio"], (dir / "reference.wav").string());
    EXPECT_TRUE(fresh_artifact((*r)["audio"].get<std::string>(), "indextts_", ".wav"));
    // Without a model the card normally goes to CosyVoice, so this shows that the trained folder
    // alone chose the IndexTTS worker.
    EXPECT_EQ(starts(kCosy), 0u);

    // A folder without training output, named by the trimmed, sanitised voice.
    EXPECT_EQ(text(dispatch("tts:tts.synthesize", {{"text", "四"}, {"voice", "  a/b  "}})),
              fmt::format("error: 训练音色「a/b」不存在（{} 里没有训练产物）",
                          (vx::app::voice_library_dir() / vx::app::sanitize_name("a/b")).string()));
}

TEST_F(AudioOps, TrainedCosyvoiceVoiceUsesTheEngineAndAlwaysUnloadsIt) {
    // The flow decoder file marks this as a CosyVoice voice, which sends it down the engine road.
    voice("旁白", {"flow_decoder.safetensors"});
    ASSERT_TRUE(dispatch("tts:tts.synthesize", {{"text", "先"}}));  // a session that the engine road stops
    ASSERT_EQ(run->sessions.size(), 1u);

    // Blank text must fail before anything is torn down, so the running session is counted again
    // afterwards.
    EXPECT_EQ(text(dispatch("tts:tts.synthesize", {{"text", "  "}, {"voice", "旁白"}})),
              "error: 「语音合成」缺少文本");
    EXPECT_EQ(run->sessions.size(), 1u) << "nothing is stopped before the text check";
    // The plugin is not registered yet, so this reaches the load step and fails there.
    EXPECT_EQ(text(dispatch("tts:tts.synthesize", {{"text", "好"}, {"voice", "旁白"}})),
              "error: 加载语音插件失败: Plugin 'plugin-tts': not registered");

    // The test keeps its own pointer to the plugin, to read the recorded requests and switch on
    // the failure later.
    auto tts = std::make_shared<TestTts>(home.root());
    ASSERT_TRUE(run->kernel.register_plugin(vx::kernel::make_plugin_handle(tts), "plugin-tts", "t", "d"));
    auto r = dispatch("tts:tts.synthesize", {{"text", " 你好 "}, {"voice", " 旁白 "}});
    ASSERT_TRUE(r) << r.error();
    // The engine wrote engine.wav elsewhere; its bytes must arrive in a fresh artifact under the
    // card's own name.
    EXPECT_TRUE(fresh_artifact((*r)["audio"].get<std::string>(), "tts_", ".wav")) << *r;
    EXPECT_EQ(vx::testing::read_file((*r)["audio"].get<std::string>()), "RIFF....WAVEfmt ");
    ASSERT_EQ(tts->seen.size(), 1u);
    // The text goes to the engine with its blanks, whereas the voice name is trimmed.
    EXPECT_EQ(tts->seen[0].text, " 你好 ");
    EXPECT_EQ(tts->seen[0].voice, "旁白");
    EXPECT_EQ(tts->seen[0].speed, 1.0f);
    EXPECT_FALSE(tts->seen[0].reference_audio);
    std::vector<std::string> lines;
    for (const auto& [m, f] : node.progress()) lines.push_back(m);
    EXPECT_THAT(lines, ::testing::Contains("加载语音插件（训练音色）"));
    EXPECT_THAT(lines, ::testing::Contains("训练音色推理中（CosyVoice3 flow decoder）"));
    EXPECT_FALSE(plugin_loaded());
    // The session opened at the start must be gone, so that worker and engine do not hold their
    // models at the same time.
    EXPECT_TRUE(run->sessions.empty());
    // Still the one start from the first dispatch: the engine road runs no worker.
    EXPECT_EQ(starts(kCosy), 1u);

    // The same plugin now fails on synthesis, after it was loaded, which tests the unload on the
    // error path.
    tts->fail = true;
    EXPECT_EQ(text(dispatch("tts:tts.synthesize", {{"text", "坏"}, {"voice", "旁白"}})),
              "error: 训练音色合成失败: Model inference failed: flow decoder broke");
    EXPECT_FALSE(plugin_loaded()) << "a failed synthesis must not keep the engine in memory";
}

TEST_F(AudioOps, SpeechStepsShareOneSessionAndNameTheirFolders) {
    const std::string ref = wav();
    auto feat = dispatch("cosyvoice3:cv.ref_feat", {{"audio", ref}});
    ASSERT_TRUE(feat) << feat.error();
    // Each step's output folder feeds the next: ref goes into both token_gen and vocode, tokens
    // into vocode.
    const std::string ref_dir = (*feat)["ref"];
    auto tokens = dispatch("cosyvoice3:cv.token_gen", {{"text", "你好呀"}, {"ref", ref_dir}, {"prompt_text", "参考"}});
    ASSERT_TRUE(tokens) << tokens.error();
    auto audio = dispatch("cosyvoice3:cv.vocode", {{"tokens", (*tokens)["tokens"]}, {"ref", ref_dir}});
    ASSERT_TRUE(audio) << audio.error();

    const auto js = jobs(kCosy);
    ASSERT_EQ(js.size(), 3u);
    EXPECT_EQ(js[0]["cmd"], "op_ref_feat");
    EXPECT_TRUE(fresh_artifact(js[0]["out_dir"].get<std::string>(), "work_cosyvoice3_ref_")) << js[0];
    std::vector<std::string> keys;
    for (auto it = js[1].begin(); it != js[1].end(); ++it) keys.push_back(it.key());
    // The expected order is not alphabetical, so it also pins how the job is built: ref leaves its
    // place and returns as ref_dir after the untouched arguments, then the command and output
    // folder follow.
    EXPECT_EQ(keys, (std::vector<std::string>{"text", "prompt_text", "ref_dir", "cmd", "out_dir"}));
    EXPECT_EQ(js[1]["ref_dir"], ref_dir);
    const fs::path tokens_dir = js[1]["out_dir"].get<std::string>();
    // The folder has to exist on disk as well as being named in the job, since the next step is
    // handed it.
    EXPECT_TRUE(fs::is_directory(tokens_dir));
    EXPECT_TRUE(fresh_artifact(tokens_dir.string(), "work_cosyvoice3_tokens_")) << tokens_dir;
    EXPECT_EQ((*tokens)["tokens"], tokens_dir.string());
    EXPECT_EQ(js[2]["tokens_dir"], tokens_dir.string());
    EXPECT_TRUE(fresh_artifact(js[2]["output"].get<std::string>(), "cosyvoice3_", ".wav"));
    EXPECT_EQ((*audio)["audio"], js[2]["output"]);
    EXPECT_EQ(vx::testing::read_file((*audio)["audio"].get<std::string>()).substr(0, 4), "RIFF");
    // Three steps, one process and one init: the model is loaded once for the chain.
    EXPECT_EQ(starts(kCosy), 1u);
    EXPECT_EQ(inits(kCosy).size(), 1u);

    // The IndexTTS side: "codes", the seed rule, the optional emotion input.
    ASSERT_TRUE(dispatch("indextts:it.ref_feat", {{"audio", ref}}));
    ASSERT_TRUE(dispatch("indextts:it.ref_feat", {{"audio", ref}, {"emo_audio", ref}, {"emo_alpha", 0.5}}));
    // A negative seed stands for no fixed seed; the job is expected to leave the field out.
    auto codes = dispatch("indextts:it.token_gen", {{"text", "好"}, {"ref", ref_dir}, {"seed", -1}});
    ASSERT_TRUE(codes) << codes.error();
    EXPECT_TRUE(fresh_artifact((*codes)["codes"].get<std::string>(), "work_indextts_codes_")) << *codes;
    ASSERT_TRUE(dispatch("indextts:it.token_gen", {{"text", "好"}, {"ref", ref_dir}, {"seed", 7}}));
    // In dispatch order: 0 and 1 are the ref_feat jobs without and with emotion audio, 2 and 3 the
    // token_gen jobs with seed -1 and 7.
    const auto it = jobs(kIndex);
    EXPECT_FALSE(it[0].contains("emo_audio"));
    EXPECT_EQ(it[1]["emo_audio"], ref);
    EXPECT_EQ(it[1]["emo_alpha"], 0.5);
    EXPECT_FALSE(it[2].contains("seed"));
    EXPECT_EQ(it[3]["seed"], 7);

    // A path in the worker's reply takes precedence over the output the job asked for, even
    // outside the artifacts folder.
    reply_with(kIndex, "op_vocode", R"({"output":{"audio":"/elsewhere.wav"}})");
    EXPECT_EQ(text(dispatch("indextts:it.vocode", {{"codes", "C"}, {"ref", "R"}})), R"({"audio":"/elsewhere.wav"})");
}

TEST_F(AudioOps, SpeechStepNamesAndMissingPortsFail) {
    // A copy of a real catalogue entry whose capability is swapped below. Calling the operation
    // directly lets names through that the catalogue does not hold.
    vx::records::NodeType t = catalogue("cosyvoice3:cv.ref_feat");
    // The three names fail at successive checks: no dot at all, an unknown prefix, and a known
    // prefix with an unknown step.
    for (auto [capability, want] : {std::pair{"cv", "语音算子名无效：cv"}, {"xx.vocode", "未知的语音后端：xx"},
                                    {"cv.blend", "未知的语音算子：cv.blend"}}) {
        t.capability = capability;
        EXPECT_EQ(text(audio_ops::speech_step_op(*run, t, vx::Json::object(), node.context())),
                  std::string("error: ") + want);
    }
    reply_with(kCosy, "op_ref_feat", R"({"output":{"other":"x"}})");
    // The audio port is left empty, yet the expected error is about the reply: a missing input is
    // passed to the worker, and only an answer without `ref` fails the node.
    EXPECT_EQ(text(dispatch("cosyvoice3:cv.ref_feat", vx::Json::object())),
              "error: cosyvoice3 算子 cv.ref_feat 没有返回 `ref`");
    EXPECT_EQ(starts(kIndex), 0u);
}

// ---- transcription ----

TEST_F(AudioOps, TranscribeSendsTheWavAndReadsTheAnswer) {
    const std::string audio = wav("speech.wav");
    // The language is given here but is missing from the argument list expected below: it does not
    // reach the worker.
    auto r = dispatch("transcribe:audio.transcribe", {{"audio", audio}, {"language", "en"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["text"], "第1句");
    EXPECT_EQ((*r)["json"]["segments"].size(), 1u);
    // The small model is the fallback while the large one's folder does not exist.
    const fs::path small = models() / "transcribe" / "sherpa-onnx-paraformer-zh-small-2024-03-09";
    const fs::path punct =
        models() / "transcribe" / "sherpa-onnx-punct-ct-transformer-zh-en-vocab272727-2024-04-12" / "model.onnx";
    EXPECT_EQ(argv_of(0), (std::vector<std::string>{"--model-dir", small.string(), "--punct-model", punct.string(),
                                                    "--audio", audio}));
    // The worker starts in the data home, not in the directory the test runs from.
    EXPECT_EQ(events_of(kTranscribe, "start").at(0)["cwd"], home.data_home().string());

    // The large model when its folder is there.
    fs::create_directories(models() / "transcribe" / "sherpa-onnx-paraformer-zh-2023-09-14");
    ASSERT_TRUE(dispatch("transcribe:audio.transcribe", {{"audio", audio}}));
    // Index 1 is the value after --model-dir.
    EXPECT_EQ(argv_of(1).at(1), (models() / "transcribe" / "sherpa-onnx-paraformer-zh-2023-09-14").string());
    EXPECT_TRUE(run->pids->snapshot().empty());
}

TEST_F(AudioOps, TranscribeAnswerAndExitTable) {
    const std::string audio = wav();
    // Covers both ways to fail. Blank stderr leaves nothing after the colon; an error status
    // without a message gives the bare text, an empty message stays empty. Blank lines around the
    // answer are skipped, an answer without output yields nulls, and two objects on one line are a
    // parse error.
    const struct {
        vx::Json entry;
        std::string want;
    } cases[] = {
        {{{"fail", "exit:1"}, {"stderr", {"   "}}}, "error: 转写失败: "},
        {{{"fail", "reply"}, {"line", R"({"status":"error"})"}}, "error: 转写失败"},
        {{{"fail", "reply"}, {"line", R"({"status":"error","message":""})"}}, "error: "},
        {{{"fail", "reply"}, {"lines", {"", R"(  {"status":"ok"}  )", " "}}}, R"({"text":null,"json":null})"},
        {{{"fail", "reply"}, {"line", R"({"output":{"text":"甲"}} {"output":{}})"}},
         "error: 解析转写结果失败: "},
        {{{"fail", "long_line"}}, "error: transcribe worker 的输出超过 16 MiB，已结束该进程"},
    };
    for (const auto& c : cases) {
        transcriber(c.entry);
        const std::string got = text(dispatch("transcribe:audio.transcribe", {{"audio", audio}}));
        // Only the start is compared here, because the JSON parser's own wording follows it.
        if (c.want == "error: 解析转写结果失败: ")
            EXPECT_THAT(got, ::testing::StartsWith(c.want)) << c.entry;
        else
            EXPECT_EQ(got, c.want) << c.entry;
    }
    transcriber({{"fail", "exit:1"}, {"stderr", {"   "}}});
    // The same exit through the single step has to name the step's capability in its error.
    EXPECT_EQ(text(dispatch("transcribe:asr.transcribe", {{"audio", audio}})), "error: 转写算子 asr.transcribe 失败: ");
}

TEST_F(AudioOps, BlankAudioStartsNoWorkerAndMp3IsConverted) {
    EXPECT_EQ(text(dispatch("transcribe:audio.transcribe", {{"audio", "  "}})), "error: 缺少必填输入「audio」");
    EXPECT_EQ(text(dispatch("transcribe:asr.transcribe", {{"audio", "  "}})), "error: 缺少必填输入「audio」");
    EXPECT_EQ(starts(kTranscribe), 0u);
    // Both nodes were refused, yet one folder is expected: the single step creates its work folder
    // before it checks the input, the whole transcription creates none.
    const auto dirs = work_dirs("work_transcribe_transcribe_");
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_TRUE(fs::is_empty(dirs[0]));

    const fs::path mp3 = home.root() / "voice.mp3";
    // Needs ffmpeg on the PATH. It makes half a second of tone, and -nostdin keeps it from reading
    // the test's input.
    ASSERT_EQ(std::system(fmt::format("ffmpeg -nostdin -loglevel error -f lavfi -i sine=d=0.5 -y '{}'", mp3.string())
                              .c_str()),
              0);
    auto r = dispatch("transcribe:audio.transcribe", {{"audio", mp3.string()}});
    ASSERT_TRUE(r) << r.error();
    // The last argument is the audio path, which must be the converted WAV and not the MP3.
    EXPECT_EQ(argv_of(0).back(), vx::app::normalized_wav_path(mp3).string());
}

TEST_F(AudioOps, RecognitionThenPunctuationChain) {
    const std::string audio = wav();
    auto asr = dispatch("transcribe:asr.transcribe", {{"audio", audio}});
    ASSERT_TRUE(asr) << asr.error();
    EXPECT_EQ((*asr)["text"], "第1句");
    // The recognition step hands on a file path, which the punctuation step takes as its input.
    const std::string first = (*asr)["transcript"];
    EXPECT_EQ(fs::path(first).filename(), "transcript.json");
    EXPECT_TRUE(fresh_artifact(fs::path(first).parent_path().string(), "work_transcribe_transcribe_"));

    auto punct = dispatch("transcribe:asr.punctuate", {{"transcript", first}});
    ASSERT_TRUE(punct) << punct.error();
    EXPECT_EQ((*punct)["text"], "第1句。");
    EXPECT_TRUE(fresh_artifact(fs::path((*punct)["transcript"].get<std::string>()).parent_path().string(),
                               "work_transcribe_punctuate_"));
    const auto args = argv_of(1);
    // Only the first three arguments are fixed here; those after them are left open.
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 3),
              (std::vector<std::string>{"--punct", "--in", first}));

    // The json output of the whole transcription is an object, not a path.
    auto whole = dispatch("transcribe:audio.transcribe", {{"audio", audio}});
    ASSERT_TRUE(whole);
    // An object on the transcript port is treated like a missing input and refused, not turned
    // into text and used as a path.
    EXPECT_EQ(text(dispatch("transcribe:asr.punctuate", {{"transcript", (*whole)["json"]}})),
              "error: 缺少必填输入「transcript」");
    // A relative transcript path starting with "-" reaches the worker as a path.
    EXPECT_THAT(text(dispatch("transcribe:asr.punctuate", {{"transcript", "-t.json"}})),
                ::testing::StartsWith("error: 转写算子 asr.punctuate 失败: cannot read transcript: " +
                                      (home.data_home() / "-t.json").string()));
}

TEST_F(AudioOps, CancelledTranscriptionLeavesNoWorker) {
    const std::string audio = wav();
    transcriber({{"fail", "hang"}});
    // The dispatch blocks until the worker ends, so it runs on another thread while this one
    // cancels it.
    auto task = std::async(std::launch::async, [&] { return dispatch("transcribe:audio.transcribe", {{"audio", audio}}); });
    ASSERT_TRUE(vx::testing::wait_until([&] { return !run->pids->snapshot().empty(); }));
    // Taken before cancelling, because the registry is emptied when the worker ends and the pid is
    // needed for the check below.
    const auto pid = static_cast<pid_t>(run->pids->snapshot().at(0));
    node.cancel->store(true);
    // get() waits for the dispatch to return, so the checks after it see the finished state.
    EXPECT_EQ(text(task.get()), "error: transcribe 已取消");
    EXPECT_FALSE(vx::testing::running(pid)) << "the worker must be gone";
    EXPECT_TRUE(run->pids->snapshot().empty());
}

}  // namespace
