// CosyVoice3 speech tasks and batches end to end: the stand-in worker
// installed where the program looks, its replies scripted through the
// control file, the lines it received read back from its record, task
// records polled until they settle, and batch segments probed and joined by
// the real ffmpeg.
#include "vx/cosyvoice3/cosyvoice3_tasks.h"

#include "vx/dispatch/dispatch.h"
#include "vx/ffmpeg/ffmpeg_exe.h"
#include "vx/shell/wav.h"
#include "vx/video/probe.h"
#include "vx/standin/task_testing.h"
#include "vx/worker_task/worker_paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace vx::app::cosyvoice3 {
namespace {

namespace fs = std::filesystem;
using records::SpeechTask;
using ::testing::StartsWith;

constexpr std::string_view kRole = "vexlume-cosyvoice3-worker";

struct CosyVoice3 : worker_task::testing::TaskFixture {
    Cosyvoice3State tasks;
    void SetUp() override {
        TaskFixture::SetUp();
        // Comes after the base set-up because the path is worked out from the fixture's kernel.
        vx::standin::install_role(kRole, worker_task::task_worker_exe(kernel, "cosyvoice3"));
    }
    // Leaves all fields but the text at their defaults, so a test sets only the reference or
    // output path it is about.
    Cosyvoice3Request request(std::string text = "你好") {
        Cosyvoice3Request r;
        r.text = std::move(text);
        return r;
    }
    // A refused request is recorded as a test failure and gives an empty id. The streamed error()
    // is evaluated only when the expectation fails, so it is not called on a reply that holds a
    // value.
    std::string start(const Cosyvoice3Request& r) {
        auto reply = generate_cosyvoice3(kernel, tasks, r);
        EXPECT_TRUE(reply) << reply.error();
        return reply ? (*reply)["taskId"].get<std::string>() : std::string();
    }
    // Rebuilds the log path from the task id, since the no-result text names this file in full.
    std::string log(const std::string& id) {
        return (worker_task::task_work_dir("cosyvoice3", id) / "stderr.log").string();
    }
    // A short tone that is not a WAV file.
    std::string mp3(const std::string& name) {
        const std::string path = (home.data_home() / name).string();
        ProcessOptions o;
        // ffmpeg picks the output format from the extension in the name, so "ref.mp3" gives an
        // MP3; d=0.3 makes the tone 0.3 seconds long.
        o.argv = {ffmpeg::ffmpeg_command(), "-v", "error", "-y", "-f", "lavfi", "-i", "sine=d=0.3", path};
        auto p = Process::start(std::move(o));
        EXPECT_TRUE(p && p->wait()->success());
        return path;
    }
    Cosyvoice3BatchRequest batch(std::vector<std::string> texts) {
        Cosyvoice3BatchRequest r;
        r.texts = std::move(texts);
        return r;
    }
    // Keeps the order of arrival and leaves out init and shutdown. Lines of earlier runs in the
    // same test stay in the list, so a test with several batches looks at the last one.
    std::vector<vx::Json> tts_lines() {
        std::vector<vx::Json> out;
        for (auto& l : events(kRole, "stdin"))
            if (l.value("cmd", "") == "tts") out.push_back(l);
        return out;
    }
};

TEST(CosyVoice3Lines, Forms) {
    // Compared as whole text, so key order counts too: outer spaces are kept, a missing reference
    // is written as null, and empty strings stay in place.
    EXPECT_EQ(tts_line(" 你好 ", "", std::nullopt, "/o.wav"),
              R"({"cmd":"tts","text":" 你好 ","prompt_text":"","reference_audio":null,"output":"/o.wav"})");
    EXPECT_EQ(tts_line("a", "参考", "/r.wav", ""),
              R"({"cmd":"tts","text":"a","prompt_text":"参考","reference_audio":"/r.wav","output":""})");
}

TEST_F(CosyVoice3, ATaskFromStartToEnd) {
    Cosyvoice3Request r = request(" 你好 ");
    // A reference that is not WAV makes the path sent to the worker differ from the one requested,
    // which the reference_audio check below relies on.
    r.reference_audio = mp3("ref.mp3");
    auto reply = generate_cosyvoice3(kernel, tasks, r);
    ASSERT_TRUE(reply) << reply.error();
    const std::string id = (*reply)["taskId"];
    // The file name takes the first 8 characters of the task id: an id starting with 0a1b2c3d
    // gives output/cosyvoice3_0a1b2c3d.wav.
    const std::string audio = (home.data_home() / "output" / ("cosyvoice3_" + id.substr(0, 8) + ".wav")).string();
    // The reply is the record as it stood at the start, with the audio path already fixed though
    // no sound exists yet. Comparing written text also holds the key order.
    EXPECT_EQ(vx::json::write(*reply), fmt::format(R"({{"taskId":"{}","status":"running","phase":"启动中",)"
                                                   R"("audioPath":{},"error":null}})",
                                                   id, vx::json::write(audio)));
    const SpeechTask done = settled(tasks, id);
    EXPECT_EQ(done.status, "completed") << done.error.value_or("");
    EXPECT_EQ(done.phase, "完成");
    EXPECT_GT(fs::file_size(audio), 0u);
    EXPECT_EQ(get_cosyvoice3_status(tasks, id), vx::to_json_value(done));
    EXPECT_EQ(get_cosyvoice3_status(tasks, "nope"), vx::Json(nullptr));

    const auto lines = events(kRole, "stdin");
    // Exactly three lines mean one init, one request and one shutdown; the assertion stops the
    // test before the indexing below could run past the end.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], (vx::Json{{"cmd", "init"}, {"model_dir", (home.data_home() / "models/cosyvoice3").string()}}));
    EXPECT_EQ(lines[1]["text"], " 你好 ");
    EXPECT_EQ(lines[1]["prompt_text"], "");
    EXPECT_EQ(lines[1]["reference_audio"], normalized_wav_path(*r.reference_audio).string());
    EXPECT_EQ(lines[1]["output"], audio);
    EXPECT_EQ(lines[2], (vx::Json{{"cmd", "shutdown"}}));
    EXPECT_EQ(events(kRole, "start").at(0)["cwd"], home.data_home().string());
}

TEST_F(CosyVoice3, RefusedBeforeATaskExists) {
    // A space, a tab and an ideographic space together still count as blank text.
    EXPECT_EQ(generate_cosyvoice3(kernel, tasks, request(" \t　")).error(), "合成文本不能为空");
    Cosyvoice3Request r = request();
    r.reference_audio = (home.data_home() / "none.wav").string();
    EXPECT_EQ(generate_cosyvoice3(kernel, tasks, r).error(), "参考音频不存在: " + *r.reference_audio);
    const std::string missing = (home.data_home() / "nowhere/cosyvoice3").string();
    configure(fmt::format("[cosyvoice3]\nworker_path = \"{}\"", missing));
    EXPECT_EQ(generate_cosyvoice3(kernel, tasks, request()).error(),
              "未找到 cosyvoice3 worker: " + missing + "（请先构建 worker/cosyvoice3-worker）");
    // None of the three refusals may have started a process.
    EXPECT_TRUE(events(kRole, "start").empty());
}

// How the worker's replies, its exit and the audio file end a task.
TEST_F(CosyVoice3, WorkerOutcomes) {
    // The status follows the audio: once the answer has come and the file is there, a crash or a
    // later error line still ends in "completed", though the error line's message is kept. A
    // failure before the answer leaves the phase at "启动中"; an answer without a file fails at
    // "合成完成".
    const struct {
        const char* tts;  // the control entry
        // Without a value the command chooses the path itself; the empty string is passed as a
        // path at which no audio can appear.
        std::optional<std::string> out;
        const char* status;
        const char* phase;
        const char* error;  // "log": the no-result text
    } cases[] = {
        {R"({"before":["loading model...","{\"status\":\"ready\"}","[1]"]})", std::nullopt, "completed", "完成", nullptr},
        {R"({"fail":"exit"})", std::nullopt, "failed", "启动中", "log"},
        {R"({"crash_after":true})", std::nullopt, "completed", "完成", nullptr},
        {R"({"after":["{\"status\":\"error\",\"message\":\"坏了\"}"]})", std::nullopt, "completed", "完成", "坏了"},
        {R"({"fail":"reply","line":"{\"status\":\"error\"}"})", std::nullopt, "failed", "启动中", "worker 内部错误"},
        {R"({"fail":"no_output"})", std::nullopt, "failed", "合成完成", "log"},  // an answer without the audio
        {R"({})", "", "failed", "合成完成", "log"},
        {R"({"fail":"bad_utf8"})", std::nullopt, "failed", "启动中", "log"},
    };
    for (const auto& c : cases) {
        // Each round replaces the control entry, so the cases do not depend on their order.
        script(kRole, "tts", c.tts);
        Cosyvoice3Request r = request();
        r.out_path = c.out;
        const std::string id = start(r);
        const SpeechTask done = settled(tasks, id);
        EXPECT_EQ(done.status, c.status) << c.tts;
        EXPECT_EQ(done.phase, c.phase) << c.tts;
        // The null case has to be taken first, since a string_view must not be built from a null
        // pointer.
        if (!c.error) {
            EXPECT_EQ(done.error, std::nullopt) << c.tts;
        } else if (std::string_view(c.error) == "log") {
            // The expected text holds the task id, known only after the start, hence the marker in
            // the table.
            EXPECT_EQ(done.error, "worker 未返回有效结果，详情见 " + log(id)) << c.tts;
        } else {
            EXPECT_EQ(done.error, c.error) << c.tts;
        }
    }
}

TEST(CosyVoice3Batch, TextsAndTheJoin) {
    EXPECT_EQ(batch_texts({"", " \t", "　"}).error(), "分段文本为空");
    std::vector<std::string> texts(60, "字");
    // 60 is the largest count accepted.
    EXPECT_EQ(batch_texts(texts)->size(), 60u);
    // Makes 62 entries of which 60 have text, so the limit is seen to apply after blanks are
    // dropped.
    texts.insert(texts.begin() + 5, {" ", ""});
    EXPECT_TRUE(batch_texts(texts)) << "blank entries do not count";
    texts.push_back("字");
    // The list now has 63 entries, and the message gives the 61 that have text.
    EXPECT_EQ(batch_texts(texts).error(), "分段过多（61 段），最多 60 段");
    EXPECT_EQ(*batch_texts({"　一 ", "", "二"}), (std::vector<std::string>{"一", "二"}));

    // One segment takes the same route as many, with a delay of 0 and a concat of one input.
    EXPECT_EQ(batch_join_args({"/w/seg_0.wav"}, "/o.wav"),
              (std::vector<std::string>{"-y", "-i", "/w/seg_0.wav", "-filter_complex",
                                        "[0:a]adelay=0:all=1[a0];[a0]concat=n=1:v=0:a=1[out]", "-map", "[out]", "-c:a",
                                        "pcm_s16le", "/o.wav"}));
    // With two inputs the filter graph is argument 6, after -y, two -i pairs and -filter_complex.
    // The pause of 0.4 s becomes a 400 ms delay at the head of each segment but the first.
    EXPECT_EQ(batch_join_args({"a", "b"}, "o")[6],
              "[0:a]adelay=0:all=1[a0];[1:a]adelay=400:all=1[a1];[a0][a1]concat=n=2:v=0:a=1[out]");
}

TEST_F(CosyVoice3, ABatchFromStartToEnd) {
    // One length for each text that remains: four entries go in and the blank one is dropped.
    script(kRole, "tts", R"({"seconds":[2.0,1.5,3.0]})");
    auto result = generate_cosyvoice3_batch(kernel, batch({" 一 ", "", "二", "三"}));
    ASSERT_TRUE(result) << result.error();
    const auto lines = tts_lines();
    ASSERT_EQ(lines.size(), 3u);
    // The work folder's name is not known beforehand, so it is taken from the first output path
    // the worker was given.
    const fs::path work = fs::path(lines[0]["output"].get<std::string>()).parent_path();
    EXPECT_EQ(work.parent_path(), home.data_home() / "output/cosyvoice3_work");
    for (std::size_t i = 0; i < 3; ++i) {
        // Segments are numbered by their place among the kept texts, so the blank entry leaves no
        // gap.
        EXPECT_EQ(lines[i]["output"], (work / fmt::format("seg_{}.wav", i)).string());
        EXPECT_EQ(lines[i]["reference_audio"], nullptr);
        EXPECT_EQ((*result)["segments"][i]["path"], lines[i]["output"]);
    }
    EXPECT_EQ(lines[0]["text"], "一");
    EXPECT_EQ(lines[1]["text"], "二");
    const double durations[] = {2.0, 1.5, 3.0};
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_NEAR((*result)["segments"][i]["duration"].get<double>(), durations[i], 0.01);
    // 2.0 + 1.5 + 3.0 is 6.5 s of speech, and two pauses of 0.4 s make 7.3.
    EXPECT_NEAR((*result)["total"].get<double>(), 7.3, 0.02);
    const std::string audio = (*result)["audio"];
    EXPECT_EQ(fs::path(audio).parent_path(), home.data_home() / "output");
    EXPECT_THAT(fs::path(audio).filename().string(), StartsWith("cosyvoice3_batch_"));
    EXPECT_NEAR(video::probe_duration_by_ffmpeg(audio).value_or(0), 7.3, 0.05);
    // Position 1 is just after the opening brace, so "segments" is the first key of the reply.
    EXPECT_EQ(vx::json::write(*result).find("\"segments\""), 1u);
    EXPECT_EQ(events(kRole, "start").size(), 1u) << "one worker run";
}

TEST_F(CosyVoice3, BatchFailures) {
    // error_at counts from 0 while the message counts from 1, so 1 is reported as segment 2. An
    // error without a message gets the general text, and answers that leave no file do not count
    // as finished, hence 0/2.
    const struct {
        const char* tts;
        std::size_t texts;
        std::string error;
    } cases[] = {
        {R"({"error_at":1,"message":"显存不足"})", 3, "批量 TTS 失败（第 2 段）: 显存不足"},
        {R"({"error_at":1})", 3, "批量 TTS 失败（第 2 段）: worker 内部错误"},
        {R"({"stop_at":2})", 3, "worker 未完成全部段落（2/3）"},
        {R"({"fail":"no_output"})", 2, "worker 未完成全部段落（0/2）"},  // answers without sound
    };
    for (const auto& c : cases) {
        script(kRole, "tts", c.tts);
        auto result = generate_cosyvoice3_batch(kernel, batch(std::vector<std::string>(c.texts, "字")));
        ASSERT_FALSE(result) << c.tts;
        EXPECT_EQ(result.error(), c.error) << c.tts;
        // The last line received belongs to this round, so its folder is the one that has to be
        // gone.
        const fs::path work = fs::path(tts_lines().back()["output"].get<std::string>()).parent_path();
        EXPECT_FALSE(fs::exists(work)) << c.tts;
    }

    // Without any ffmpeg the first probe fails, and the folder goes.
    script(kRole, "tts", "{}");
    // Copied into a string because setenv may overwrite what getenv points to.
    const std::string path = std::getenv("PATH");
    ::setenv("PATH", "/nonexistent", 1);
    // The override is used without a check that it exists, so the search never reaches the install
    // folders, where a real ffmpeg could be found.
    ffmpeg::set_discovered_ffmpeg("/nonexistent/ffmpeg");
    auto result = generate_cosyvoice3_batch(kernel, batch({"字"}));
    // Both settings are process-wide and are put back before the assertions, because a failing
    // ASSERT leaves the test at once and later tests would inherit them.
    ffmpeg::set_discovered_ffmpeg(std::nullopt);
    ::setenv("PATH", path.c_str(), 1);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), StartsWith("探测分段时长失败: 启动 ffmpeg 失败（请确认 ffmpeg 在 PATH 中）: "));
    EXPECT_FALSE(fs::exists(fs::path(tts_lines().back()["output"].get<std::string>()).parent_path()));

    Cosyvoice3BatchRequest r = batch({"字"});
    // A batch refuses a missing reference with the same text as a single request.
    r.reference_audio = (home.data_home() / "none.wav").string();
    EXPECT_EQ(generate_cosyvoice3_batch(kernel, r).error(), "参考音频不存在: " + *r.reference_audio);
}

}  // namespace
}  // namespace vx::app::cosyvoice3
