// IndexTTS speech tasks end to end: the voice choice over a voice library
// on disk, the synthesise line with its defaults, chunk lines forwarded as
// events and shown in the phase, and the outcomes against the stand-in
// worker with its replies scripted through the control file.
#include "vx/indextts/indextts_tasks.h"

#include "vx/dispatch/dispatch.h"
#include "vx/shell/output_dirs.h"
#include "vx/standin/task_testing.h"
#include "vx/worker_task/worker_paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

namespace vx::app::indextts {
namespace {

namespace fs = std::filesystem;
using records::SpeechTask;

constexpr std::string_view kRole = "vexlume-indextts-worker";

// A RIFF/WAVE header is all ensure_wav looks at.
void write_wav(const fs::path& p) { vx::testing::write_file(p, std::string("RIFF\0\0\0\0WAVEfmt ", 16)); }

struct IndexTts : worker_task::testing::TaskFixture {
    IndexttsState tasks;
    std::string reference;
    // Guards chunks, which the listener fills while a task is running.
    std::mutex mu;
    std::vector<vx::Json> chunks;
    uint64_t listener = 0;
    void SetUp() override {
        TaskFixture::SetUp();
        // Must follow the base SetUp, as it uses the kernel and home prepared there. It makes the
        // worker path exist, which generate_indextts checks.
        vx::standin::install_role(kRole, worker_task::task_worker_exe(kernel, "indextts"));
        reference = (home.data_home() / "ref.wav").string();
        write_wav(reference);
        // The callback captures the fixture, so TearDown has to unregister it before the object
        // goes away.
        listener = vx::app::events().listen([this](const Event& e) {
            std::lock_guard lock(mu);
            if (e.name == "indextts-stream-chunk") chunks.push_back(e.payload);
        });
    }
    void TearDown() override {
        TaskFixture::TearDown();
        vx::app::events().unlisten(listener);
    }
    // The smallest request that is accepted: a text and an existing recording, with the other
    // members at their defaults.
    IndexttsRequest request() {
        IndexttsRequest r;
        r.text = "你好";
        r.reference_audio = reference;
        return r;
    }
    std::string start(const IndexttsRequest& r) {
        auto reply = generate_indextts(AppHandle{}, kernel, tasks, r);
        // The error is read only when the expectation fails, so a good reply never has its error
        // touched.
        EXPECT_TRUE(reply) << reply.error();
        return reply ? (*reply)["taskId"].get<std::string>() : std::string();
    }
    // A trained voice folder: "onnx_25" and the given files.
    fs::path voice(const std::string& folder, std::optional<std::string> meta) {
        // The folder name is used as given, so a test for the voice "a/b" has to pass "a_b".
        const fs::path dir = voice_library_dir() / folder;
        fs::create_directories(dir / "onnx_25");
        if (meta) vx::testing::write_file(dir / "meta.json", *meta);
        return dir;
    }
};

TEST_F(IndexTts, VoiceChoice) {
    IndexttsRequest r = request();
    r.voice = " \t";  // blank: the reference recording
    auto plain = choose_voice(r);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->reference, reference);
    EXPECT_EQ(plain->model_dir, (home.data_home() / "models/index-tts/checkpoints_25").string());
    r.reference_audio.reset();
    // With a blank voice and no recording there is nothing left to choose from.
    EXPECT_EQ(choose_voice(r).error(), "IndexTTS 需要参考音频（声音克隆），或选择训练音色");

    r.voice = "a/b";
    EXPECT_EQ(choose_voice(r).error(), "训练音色不存在: a/b");
    fs::create_directories(voice_library_dir() / "a_b");
    EXPECT_EQ(choose_voice(r).error(), "训练音色不存在: a/b") << "a folder without onnx_25";
    const struct {
        std::optional<std::string> meta;
        std::string want;  // "" : reference.wav
    } metas[] = {
        {std::nullopt, ""}, {"not json", ""}, {R"({"reference":7})", ""}, {R"(["x"])", ""},
        {R"({"reference":"/v/ref.flac"})", "/v/ref.flac"},
    };
    for (const auto& m : metas) {
        const fs::path dir = voice("a_b", m.meta);
        // Both sources are set here, so the expectations below also show that the voice takes
        // precedence.
        r.reference_audio = reference;  // the voice wins
        auto chosen = choose_voice(r);
        ASSERT_TRUE(chosen) << m.meta.value_or("none");
        EXPECT_EQ(chosen->reference, m.want.empty() ? (dir / "reference.wav").string() : m.want);
        EXPECT_EQ(chosen->model_dir, dir.string());
        // Leaves the folder without meta.json for the check after the loop, which expects the
        // reference.wav fallback. Removing a file that was never written, as in the first row, is
        // no error.
        fs::remove(dir / "meta.json");
    }
    r.voice = "a/b";
    // No reference.wav was written, so the voice is found and the refusal comes from the later
    // look at the recording.
    EXPECT_EQ(generate_indextts(AppHandle{}, kernel, tasks, r).error(),
              "参考音频不存在: " + (voice_library_dir() / "a_b" / "reference.wav").string());
}

TEST(IndexTtsLine, Defaults) {
    IndexttsRequest r;
    r.text = " 你好 ";
    // Compares the whole text, which pins the key order, null for empty optionals, 1.0 rather than
    // 1 for floats and the untouched blanks around the text.
    EXPECT_EQ(tts_line(r, "/r.wav", std::nullopt, "/o.wav"),
              R"({"cmd":"tts","text":" 你好 ","lang":"zh","reference_audio":"/r.wav","emo_audio":null,)"
              R"("emo_alpha":1.0,"temperature":0.8,"top_p":0.8,"top_k":30,"repetition_penalty":10.0,)"
              R"("duration_factor":1.0,"seed":null,"stream":false,"output":"/o.wav"})");
    r.seed = 7;
    r.stream = true;
    r.top_p = 0.95f;
    const vx::Json line = vx::json::parse(tts_line(r, "/r.wav", "/e.wav", "")).value();
    EXPECT_EQ(line["seed"], 7);
    EXPECT_EQ(line["stream"], true);
    EXPECT_EQ(line["emo_audio"], "/e.wav");
    // Widened to double, 0.95f would print as about 0.94999998; the short form shows that it was
    // written as a float.
    EXPECT_EQ(vx::json::write(line["top_p"]), "0.95");
}

TEST_F(IndexTts, ATaskWithItsChunks) {
    IndexttsRequest r = request();
    r.stream = true;
    r.emo_audio = (home.data_home() / "none.wav").string();  // not there: left out
    script(kRole, "tts", R"({"chunks":3})");
    const std::string id = start(r);
    const SpeechTask done = settled(tasks, id);
    EXPECT_EQ(done.status, "completed") << done.error.value_or("");
    EXPECT_EQ(done.phase, "完成");
    EXPECT_EQ(done.audioPath, (home.data_home() / "output" / ("indextts_" + id.substr(0, 8) + ".wav")).string());
    EXPECT_GT(fs::file_size(done.audioPath), 0u);
    {
        std::lock_guard lock(mu);
        ASSERT_EQ(chunks.size(), 3u);
        // The third chunk has index 2, and "samples", which the task code never reads, reaches the
        // listener as well.
        EXPECT_EQ(vx::json::write(chunks[2]), R"({"type":"chunk","index":2,"total":3,"samples":2400})");
    }
    const auto lines = events(kRole, "stdin");
    // The init, tts and shutdown lines, in that order.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["model_dir"], (home.data_home() / "models/index-tts/checkpoints_25").string());
    EXPECT_EQ(lines[1]["emo_audio"], nullptr);
    EXPECT_EQ(lines[1]["output"], done.audioPath);
    EXPECT_EQ(get_indextts_status(tasks, "nope"), vx::Json(nullptr));

    const fs::path dir = voice("我的 声音", R"({"reference":")" + reference + R"("})");
    r.voice = "我的 声音";
    // A path that does not exist, so the task can complete only if the voice's own reference is
    // used.
    r.reference_audio = "/never/looked/at.wav";
    EXPECT_EQ(settled(tasks, start(r)).status, "completed");
    EXPECT_EQ(events(kRole, "stdin").at(3)["model_dir"], dir.string());
}

// Chunk lines set the phase but never complete a task; "type":"chunk" wins.
TEST_F(IndexTts, ChunkLinesAndOutcomes) {
    const struct {
        const char* lines;  // what the worker prints in place of its answer
        const char* phase;
        std::size_t events;
    } cases[] = {
        {R"(["{\"type\":\"chunk\",\"index\":0,\"total\":3,\"pcm\":\"AAA=\"}"])", "合成中 1/3 段", 1},
        {R"(["{\"type\":\"chunk\"}"])", "合成中 1/0 段", 1},
        {R"(["{\"type\":\"chunk\",\"index\":-1,\"total\":2.5,\"status\":\"error\",\"output\":\"x\"}"])", "合成中 1/0 段", 1},
        {R"(["{\"output\":\"x\"}","{\"type\":\"chunk\",\"index\":1,\"total\":2}"])", "合成中 2/2 段", 1},
    };
    // The chunk list is never cleared, so each row is measured against the count left by the rows
    // before it.
    std::size_t seen = 0;
    for (const auto& c : cases) {
        // Doubled braces are fmt's escape for single ones; only the last pair takes the row's
        // lines.
        script(kRole, "tts", fmt::format(R"({{"fail":"reply","lines":{}}})", c.lines).c_str());
        const std::string id = start(request());
        const SpeechTask done = settled(tasks, id);
        // No row gives a valid result, not even the last one with its plain "output" line ahead of
        // the chunk.
        EXPECT_EQ(done.status, "failed") << c.lines;
        EXPECT_EQ(done.phase, c.phase) << c.lines;
        EXPECT_EQ(done.error, "worker 未返回有效结果，详情见 " +
                                  (worker_task::task_work_dir("indextts", id) / "stderr.log").string());
        // Released at the end of each pass, before the next task can send its events.
        std::lock_guard lock(mu);
        EXPECT_EQ(chunks.size(), seen + c.events) << c.lines;
        seen = chunks.size();
    }
    std::lock_guard lock(mu);
    // The listener gets the worker's line whole, including the "pcm" member.
    EXPECT_EQ(vx::json::write(chunks[0]), R"({"type":"chunk","index":0,"total":3,"pcm":"AAA="})");
}

TEST_F(IndexTts, Refusals) {
    IndexttsRequest r = request();
    // An ideographic space followed by an ASCII one: the blank test covers Unicode white space
    // too.
    r.text = "　 ";
    EXPECT_EQ(generate_indextts(AppHandle{}, kernel, tasks, r).error(), "合成文本不能为空");
    r = request();
    r.reference_audio = "/none.wav";
    EXPECT_EQ(generate_indextts(AppHandle{}, kernel, tasks, r).error(), "参考音频不存在: /none.wav");
    const std::string missing = (home.data_home() / "nowhere/indextts").string();
    // Points the worker at a path where nothing exists, so the check on the program fails.
    configure(fmt::format("[indextts]\nworker_path = \"{}\"", missing));
    EXPECT_EQ(generate_indextts(AppHandle{}, kernel, tasks, request()).error(),
              "未找到 indextts worker: " + missing + "（请先构建 worker/indextts-worker）");
    // Covers all three refusals above: none of them got as far as starting a worker.
    EXPECT_TRUE(events(kRole, "start").empty());
}

}  // namespace
}  // namespace vx::app::indextts
