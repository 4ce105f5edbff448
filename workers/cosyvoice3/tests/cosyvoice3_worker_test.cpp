// The CosyVoice3 worker as a child process on the engine's tiny model folder:
// its tts job and its three-step chain both give, sample for sample, the WAV
// of the engine's own whole synthesis with the same seed; init, a blank
// text, a missing or damaged input and an unknown command are error replies
// after which the session goes on; shutdown ends it.
#include <gtest/gtest.h>

#include "vx/file.h"
#include "vx/json.h"
#include "vx/plugins/cosyvoice.h"
#include "vx/plugins/cosyvoice/testing/engine_folder.h"
#include "vx/process.h"
#include "vx/tensor/cpu.h"
#include "vx/tensor/generator.h"
#include "vx/testing/test_home.h"
#include "vx/testing/wait.h"

namespace fs = std::filesystem;
using vx::plugins::CosyVoicePlugin;

namespace {

namespace cvt = vx::plugins::cosyvoice::testing;
// Drives the worker executable through its stdin and stdout and compares its files with a
// synthesis made in the test process. The fixture lays out one tiny model folder that both sides
// load. A test builds JSON lines, session() sends them to a fresh process and returns the parsed
// replies in order, and the test then checks replies by index and files by content. Geometry,
// seed, prompt text and reference audio have to agree on both sides for the samples to match.
const fs::path& kFixtures = cvt::kEngineFixtures;
// A guard against a hang only: on two busy cores one engine reply can take minutes.
const auto kWait = vx::testing::scaled(std::chrono::minutes(5));

// Each test gets its own home, model folder and output folder, and each session() call its own
// worker process, so no loaded model carries over between tests.
class Cosyvoice3Worker : public ::testing::Test {
protected:
    void SetUp() override {
        // The returned path goes both to the worker's init line and to the in-process engine, so
        // both read the same weights.
        models_ = cvt::lay_engine_folder(home_.data_home() / "models" / "cosyvoice3", cvt::FolderFlow::tiny);
        fs::create_directories(out());
    }

    // The tiny models' geometry, as the init line carries it.
    vx::Json init_line(const fs::path& dir) const {
        // These sizes repeat the ones in engine_wav; change both together, or the two sides no
        // longer describe the same network.
        return {{"cmd", "init"},
                {"model_dir", dir.string()},
                {"threads", 1},
                {"qwen2", {{"hidden_size", 896}, {"intermediate_size", 32}, {"num_hidden_layers", 1}}},
                {"flow",
                 {{"encoder", {{"width", 64}, {"heads", 4}, {"head_dim", 16}, {"ff", 128}}},
                  {"estimator", {{"hidden", 32}, {"heads", 2}, {"head_dim", 16}, {"mid_blocks", 12}, {"time_dim", 64}}}}}};
    }

    // The engine's own whole synthesis of `text` with noise from `seed`.
    std::string engine_wav(const std::string& text, const fs::path& reference, uint64_t seed) const {
        // The noise callback holds this generator by reference, so it is declared before the
        // engine and outlives it.
        vx::tensor::Generator generator(seed);
        // A folder apart from out(), so the engine's own file cannot turn up in the listing the
        // first test makes of the worker's output.
        CosyVoicePlugin::Params params{models_, home_.root() / "engine_out"};
        params.qwen2 = {.hidden_size = 896, .intermediate_size = 32, .num_hidden_layers = 1};
        params.flow = {.encoder = {.width = 64, .heads = 4, .head_dim = 16, .ff = 128},
                       .estimator = {.mel = 80, .hidden = 32, .heads = 2, .head_dim = 16, .mid_blocks = 12, .time_dim = 64}};
        params.threads = 1;
        // Successive calls continue one random stream, so the samples depend on the order and size
        // of the requests as well as on the seed.
        params.noise = [&generator](size_t n) { return generator.normal(n); };
        fs::create_directories(params.output_dir);
        auto engine = vx::plugins::cosyvoice_plugin_new(params);
        auto ok = engine->initialize();
        EXPECT_TRUE(ok) << ok.error().display();
        // The last argument, "ab", is the same text the jobs send as prompt_text.
        auto r = engine->synthesize({text, "", 1.0f, reference.string(), "ab"});
        EXPECT_TRUE(r) << r.error().display();
        // A failed synthesis gives an empty string, which the caller has to rule out before
        // comparing.
        return r ? *vx::read_file(r->audio_path) : std::string();
    }

    vx::Process start() const {
        vx::ProcessOptions options;
        options.argv = {VX_WORKER_EXE};
        options.cwd = home_.data_home();
        options.extra_env = {"VEXLUME_THREADS=1"};
        options.stdin_mode = vx::StdinMode::Pipe;
        // Only stdout is read for replies; stderr is discarded.
        options.stderr_to = vx::Output::null();
        auto p = vx::Process::start(std::move(options));
        EXPECT_TRUE(p) << p.error();
        return std::move(*p);
    }

    // Writes every line at once, as the task commands do, then reads one
    // reply per line that is not "shutdown" and waits for the exit.
    std::vector<vx::Json> session(const std::vector<vx::Json>& lines, std::string raw = {}) const {
        vx::Process p = start();
        // The raw text goes first, so its replies come ahead of those for the JSON lines.
        std::string all = raw;
        for (const auto& l : lines) all += vx::json::write(l) + "\n";
        EXPECT_TRUE(p.write_all(all));
        std::vector<vx::Json> replies;
        for (;;) {
            // The deadline is renewed for every reply, so kWait bounds one reply and not the whole
            // session. The loop ends when no further line comes.
            auto line = p.read_line(vx::deadline_after(kWait));
            if (!line) break;
            auto j = vx::json::parse(*line);
            EXPECT_TRUE(j) << *line;
            // A line that does not parse fails the test and is left out, which shifts the index of
            // the replies behind it.
            if (j) replies.push_back(*j);
        }
        auto status = p.wait(vx::deadline_after(kWait));
        // The worker must end by itself with a success status, also after jobs that were answered
        // with errors.
        EXPECT_TRUE(status && status->success());
        return replies;
    }

    fs::path out() const { return home_.data_home() / "output"; }
    static fs::path reference() { return kFixtures / "frontend" / "speech2s.wav"; }

    vx::testing::TestHome home_;
    fs::path models_;
};

TEST_F(Cosyvoice3Worker, TtsAndTheThreeStepsGiveTheEngineSynthesis) {
    // Text, reference and seed 7 match the tts job below; the chain gives the seed to op_vocode,
    // the step that takes the noise.
    const std::string want = engine_wav("abcd", reference(), 7);
    ASSERT_FALSE(want.empty());
    // SetUp does not create the "chain" folder, so the vocode step has to make it.
    const fs::path tts = out() / "tts.wav", chained = out() / "chain" / "speech.wav";
    const std::string ref = (out() / "ref").string(), tokens = (out() / "tokens").string();
    auto replies = session({
        init_line(models_),
        {{"cmd", "tts"}, {"text", "abcd"}, {"prompt_text", "ab"}, {"reference_audio", reference().string()},
         {"output", tts.string()}, {"seed", 7}},
        {{"cmd", "op_ref_feat"}, {"audio", reference().string()}, {"out_dir", ref}},
        {{"cmd", "op_token_gen"}, {"text", "abcd"}, {"prompt_text", "ab"}, {"ref_dir", ref}, {"out_dir", tokens}},
        {{"cmd", "op_vocode"}, {"tokens_dir", tokens}, {"ref_dir", ref}, {"output", chained.string()}, {"seed", 7}},
        {{"cmd", "shutdown"}},
        {{"cmd", "tts"}, {"text", "never read"}, {"output", (out() / "late.wav").string()}},
    });
    // Seven lines give five replies: shutdown is not answered, and the tts behind it is never run.
    ASSERT_EQ(replies.size(), 5u);
    EXPECT_EQ(replies[0].value("status", ""), "ready");
    EXPECT_EQ(replies[0].value("cpu", ""), (*vx::tensor::cpu_backend())->variant) << vx::json::write(replies[0]);
    EXPECT_EQ(replies[1]["output"], tts.string());
    // A chain step answers with an object naming its result, where tts answers with the plain
    // path.
    EXPECT_EQ(replies[2]["output"], vx::Json({{"ref", ref}}));
    EXPECT_EQ(replies[3]["output"], vx::Json({{"tokens", tokens}}));
    EXPECT_EQ(replies[4]["output"], vx::Json({{"audio", chained.string()}}));
    // A missing file reads as "", which cannot equal want because that was checked to be
    // non-empty.
    EXPECT_EQ(vx::read_file(tts).value_or(""), want);
    EXPECT_EQ(vx::read_file(chained).value_or(""), want);
    EXPECT_FALSE(fs::exists(out() / "late.wav"));
    // The engine's own file was moved, not left beside the output.
    for (const auto& e : fs::directory_iterator(out())) EXPECT_FALSE(e.path().string().ends_with("_cosyvoice.wav"));
}

TEST_F(Cosyvoice3Worker, BadJobsAreAnsweredAndTheSessionGoesOn) {
    const std::string ref = (out() / "ref").string(), tokens = (out() / "tokens").string();
    const fs::path wav = out() / "ok.wav";
    fs::create_directories(tokens);
    // Plain JSON text stands where op_vocode expects a token file, so the file exists but its
    // content must be refused.
    ASSERT_TRUE(vx::write_file(fs::path(tokens) / "speech_tokens.bin", R"({"text":"abcd"})"));
    ASSERT_TRUE(vx::write_file(fs::path(tokens) / "pieces.bin", "VXTN\x01"));
    auto replies = session(
        {
            {{"cmd", "tts"}, {"text", "abcd"}, {"output", wav.string()}},  // before init
            init_line(home_.root() / "no_models"),
            {{"cmd", "tts"}, {"text", "abcd"}, {"output", wav.string()}},
            init_line(models_),
            {{"cmd", "tts"}, {"text", " \n"}, {"output", wav.string()}},
            {{"cmd", "tts"}, {"text", "abcd"}, {"reference_audio", (out() / "none.wav").string()}, {"output", wav.string()}},
            {{"cmd", "tts"}, {"text", "abcd"}},
            {{"cmd", "op_vocode"}, {"tokens_dir", tokens}, {"output", (out() / "v.wav").string()}},
            {{"cmd", "op_ref_feat"}, {"out_dir", ref}},
            {{"cmd", "op_kontext"}},
            {{"cmd", "tts"}, {"text", "abcd"}, {"output", wav.string()}},
            {{"cmd", "shutdown"}},
        },
        "not json\n\n");
    // One entry per reply, in order. The blank line after "not json" gets no reply, so the first
    // entry belongs to "not json" and the second to the tts before init. The tts after the failed
    // init reports the load failure again, not a missing init.
    const std::vector<std::string> says = {
        "请求不是 JSON 对象: not json", "语音模型尚未加载", "加载语音模型失败", "加载语音模型失败", "",
        "合成文本为空", "输入不存在: " + (out() / "none.wav").string(), "缺少 output", "不是中间文件",
        "缺少 audio", "未知命令: op_kontext"};
    // Eleven entries plus the final successful tts make twelve replies.
    ASSERT_EQ(replies.size(), says.size() + 1);
    for (size_t i = 0; i < says.size(); ++i) {
        // An empty entry marks the one init that succeeds; searching for "" would match any
        // message.
        if (says[i].empty()) {
            EXPECT_EQ(replies[i].value("status", ""), "ready");
            continue;
        }
        EXPECT_EQ(replies[i].value("status", ""), "error") << i;
        // Only a part of the message is compared, as the rest may carry details such as paths.
        EXPECT_NE(replies[i].value("message", "").find(says[i]), std::string::npos) << i << ": " << vx::json::write(replies[i]);
    }
    // The last job succeeds after all the errors. It sends no seed, so only the file's presence is
    // checked, not its samples.
    EXPECT_EQ(replies.back()["output"], wav.string());
    EXPECT_TRUE(fs::exists(wav));
    // The refused vocode job must not leave an output file behind.
    EXPECT_FALSE(fs::exists(out() / "v.wav"));
}

}  // namespace
