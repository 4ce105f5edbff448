// Audio extraction and transcription end to end: lavfi-made videos through
// real ffmpeg (behind a wrapper that logs its argv), and the stand-in
// transcription worker installed where the program looks for it.
#include "vx/transcribe/transcribe.h"

#include "vx/ffmpeg/ffmpeg_exe.h"
#include "vx/flow/workers/run_context.h"
#include "vx/paths.h"
#include "vx/standin/standin_testing.h"
#include "vx/testing/test_home.h"
#include "vx/video/ffmpeg_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

namespace vx::app::transcribe {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::Not;

// Comparisons with NaN are false, so a test of the form "above 0.001" must leave both flags out
// for it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Reads n bytes as a little-endian number, highest byte first: 80 BB 00 00 gives 0xBB80, which is
// 48000. The cast to uint8_t keeps a byte such as 0x80 from being sign-extended over the other
// bits. The caller must keep at + n within the string.
uint32_t le(const std::string& b, size_t at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | uint8_t(b[at + i]);
    return v;
}

// The zeros are also the answer for a file that is not a WAV, so a check of the rate fails on it.
struct Wav {
    uint32_t rate = 0, channels = 0, bits = 0;
    double seconds = 0;
};
// Walks the chunks instead of assuming a fixed 44-byte header, since other chunks may stand before
// the sound data.
Wav read_wav(const fs::path& p) {
    const std::string b = vx::testing::read_file(p);
    Wav w;
    if (b.size() < 12 || b.compare(0, 4, "RIFF") || b.compare(8, 4, "WAVE")) return w;
    for (size_t at = 12; at + 8 <= b.size();) {
        const uint32_t size = le(b, at + 4, 4);
        if (!b.compare(at, 4, "fmt ")) {
            // Offsets count from the chunk's start, so the 8 bytes of id and size are included:
            // channels at 2 + 8, rate at 4 + 8, bits at 14 + 8.
            w.channels = le(b, at + 10, 2);
            w.rate = le(b, at + 12, 4);
            w.bits = le(b, at + 22, 2);
        }
        // Needs the "fmt " chunk to have come first. 48000 Hz with 2 channels of 16 bits is 192000
        // bytes a second, so 576000 bytes give 3 s.
        if (!b.compare(at, 4, "data")) w.seconds = double(size) / (w.rate * w.channels * w.bits / 8);
        // Chunks are padded to an even length that the size leaves out: a size of 5 moves on by 14
        // bytes.
        at += 8 + size + (size & 1);
    }
    return w;
}

// Gives each test its own home, a folder for source videos and a log of the ffmpeg runs. The
// member order matters, as dir and argv_log are built from home.
struct Media : ::testing::Test {
    vx::testing::TestHome home;
    fs::path dir = home.root() / "media";
    fs::path argv_log = home.root() / "ffmpeg_argv.txt";

    void SetUp() override {
        vx::paths::testing::reset();
        fs::create_directories(dir);
        // The program's ffmpeg is a wrapper that logs one line per run.
        const fs::path real = ffmpeg::ffmpeg_command();
        // The real command has to be looked up before the wrapper is registered, or the script
        // would end up calling itself.
        const fs::path wrapper = home.root() / "ffmpeg";
        // "$*" joins the arguments into one log line, while "$@" passes them on unsplit. exec lets
        // ffmpeg replace the shell, so its exit status is what the program sees.
        vx::testing::write_file(wrapper, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + argv_log.string() +
                                             "'\nexec '" + real.string() + "' \"$@\"\n");
        fs::permissions(wrapper, fs::perms::owner_all);
        ffmpeg::set_discovered_ffmpeg(wrapper);
    }
    void TearDown() override {
        // The registered path is shared state that outlives the fixture, and the wrapper belongs
        // to this test's home.
        ffmpeg::set_discovered_ffmpeg(std::nullopt);
        vx::paths::testing::reset();
    }

    // A 3 s video, with stereo sound unless `sound` is false.
    fs::path video(const std::string& name, bool sound = true) {
        const fs::path out = dir / name;
        std::vector<std::string> argv{ffmpeg::ffmpeg_command(), "-v", "error", "-y", "-f", "lavfi", "-i",
                                      "testsrc2=s=64x48:r=10:d=3"};
        // Goes in before the codec and output options, because ffmpeg applies options to the next
        // file named and the second input must precede them.
        if (sound) argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=f=440:r=44100:d=3", "-ac", "2", "-c:a", "aac"});
        argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-f", "mp4",
                                 out.string()});
        auto made = video::run_ffmpeg(argv);
        // EXPECT rather than ASSERT, since the fatal macros cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(made) << made.error().err;
        // Making the video also runs through the wrapper; emptying the log leaves only the runs of
        // the code under test.
        vx::testing::write_file(argv_log, "");
        return out;
    }
    // The arguments of the latest run, or "" when there was none. The line is copied to last
    // because the final, failing getline empties its string.
    std::string last_argv() {
        std::istringstream in(vx::testing::read_file(argv_log));
        std::string line, last;
        while (std::getline(in, line)) last = line;
        return last;
    }
};

// Runs one 3 s video through starts and durations on both sides of the 0.001 s limit, and checks
// the flags passed as well as the sound that results.
TEST_F(Media, ClipTakesOnlyPositiveStartAndDuration) {
    const fs::path v = video("clip.mp4");
    struct Case {
        double start, duration;
        std::string ss, t;  // "" when the flag must be absent
        double seconds;
    };
    // 0.001 itself is not above the limit, so it counts as absent: a start of 0.5 with that
    // duration runs to the end and leaves 2.5 s.
    const Case cases[] = {
        {0.001, -1, "", "", 3},     {kNaN, kNaN, "", "", 3},     {1, 1, "1.000", "1.000", 1},
        {0.5, 0.001, "0.500", "", 2.5}, {12.5, 3, "12.500", "3.000", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.start << " / " << c.duration);
        auto out = extract_clip_audio(v.string(), c.start, c.duration);
        if (c.start > 3) {  // past the end: ffmpeg still writes an empty track
            // "-ss" stands before "-i" and so seeks in the input, while "-t" after it limits the
            // output. Only the arguments are checked for this case, not the result.
            EXPECT_THAT(last_argv(), HasSubstr("-ss 12.500 -i " + v.string() + " -t 3.000 -vn"));
            continue;
        }
        ASSERT_TRUE(out) << out.error();
        const std::string argv = last_argv();
        EXPECT_EQ(argv.find("-ss") != std::string::npos, !c.ss.empty()) << argv;
        // The space after "-t" keeps the search from matching inside a longer word, such as part
        // of a path.
        EXPECT_EQ(argv.find("-t ") != std::string::npos, !c.t.empty()) << argv;
        if (!c.ss.empty()) {
            EXPECT_THAT(argv, HasSubstr("-y -ss " + c.ss + " -i "));
        }
        if (!c.t.empty()) {
            EXPECT_THAT(argv, HasSubstr(" -t " + c.t + " -vn -acodec pcm_s16le -ar 48000 -ac 2 "));
        }
        const fs::path p = *out;
        EXPECT_EQ(p.parent_path(), home.data_home() / "cache" / "audio_sep");
        EXPECT_THAT(p.filename().string(), StartsWith("clip_"));
        const Wav w = read_wav(p);
        EXPECT_EQ(w.rate, 48000u);
        EXPECT_EQ(w.channels, 2u);
        EXPECT_EQ(w.bits, 16u);
        // The tolerance leaves room for AAC, which codes sound in frames of 1024 samples, about 23
        // ms at 44100 Hz.
        EXPECT_NEAR(w.seconds, c.seconds, 0.1);
    }
    // Only the finished files are left: no temporary names.
    for (const auto& e : fs::directory_iterator(home.data_home() / "cache" / "audio_sep"))
        EXPECT_THAT(e.path().filename().string(), StartsWith("clip_"));
}

TEST_F(Media, TrackIs16kMonoAndReplacesTheFileOfItsStem) {
    // Two extensions, to show that only the last is dropped: "talk.mov.mp4" becomes
    // "talk.mov.wav".
    const fs::path v = video("talk.mov.mp4");
    auto first = extract_audio_track(v.string());
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(fs::path(*first), home.data_home() / "cache" / "transcribe_tmp" / "talk.mov.wav");
    // ffmpeg writes a temporary name beside the result, renamed when it succeeds.
    const std::string argv = last_argv();
    // Pins the folder of the temporary file but not its name. Its ".wav" ending, checked next, is
    // what ffmpeg picks the output format from.
    EXPECT_THAT(argv, StartsWith("-hide_banner -y -i " + v.string() + " -vn -acodec pcm_s16le -ar 16000 -ac 1 " +
                                 (home.data_home() / "cache" / "transcribe_tmp").string() + "/"));
    EXPECT_THAT(argv, ::testing::EndsWith(".wav"));
    const Wav w = read_wav(*first);
    EXPECT_EQ(w.rate, 16000u);
    EXPECT_EQ(w.channels, 1u);
    EXPECT_NEAR(w.seconds, 3, 0.1);
    // This text is no WAV, so read_wav would give a rate of 0 if the second run had kept the file.
    vx::testing::write_file(*first, "stale");
    auto again = extract_audio_track(v.string());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(read_wav(*again).rate, 16000u);
}

TEST_F(Media, ASourceOfTheLongestNameIsExtracted) {
    // 254 bytes: the hidden temporary name beside the output still fits, and
    // the clip's name gives up the end of the stem for its time suffix.
    const fs::path v = video(std::string(250, 'v') + ".mp4");
    auto track = extract_audio_track(v.string());
    ASSERT_TRUE(track) << track.error();
    // The track only swaps ".mp4" for ".wav", so it stays at 254 bytes and needs no cut.
    EXPECT_EQ(fs::path(*track).filename(), std::string(250, 'v') + ".wav");
    auto clip = extract_clip_audio(v.string(), 0, 0.5);
    ASSERT_TRUE(clip) << clip.error();
    const std::string name = fs::path(*clip).filename().string();
    // 255 bytes is the usual limit for one file name. Even a one-digit suffix would need 250 + 1 +
    // 1 + 4 = 256, so the stem has to be shortened; the next check asks that at least 200 of its
    // bytes remain.
    EXPECT_EQ(name.size(), 255u);
    EXPECT_TRUE(name.starts_with(std::string(200, 'v'))) << name;
    EXPECT_TRUE(name.ends_with(".wav")) << name;
    EXPECT_EQ(read_wav(*clip).rate, 48000u);
}

TEST_F(Media, VideoWithoutSoundFailsWithTheHeadOfFfmpegsErrors) {
    const fs::path v = video("silent.mp4", false);
    auto clip = extract_clip_audio(v.string(), 0, 0);
    auto track = extract_audio_track(v.string());
    // These assertions must come before the calls to error(), which is undefined on a result that
    // holds a value.
    ASSERT_FALSE(clip);
    ASSERT_FALSE(track);
    const std::string clip_prefix = "分离音频失败（片段可能无音轨）: ";
    const std::string track_prefix = "提取音频失败（视频可能无音轨）: ";
    ASSERT_THAT(clip.error(), StartsWith(clip_prefix));
    ASSERT_THAT(track.error(), StartsWith(track_prefix));
    // The cause, not the description of the input that comes first; at most
    // 200 characters of it.
    auto chars = [](std::string_view s) { return std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }); };
    // Both failures go through the same checks, each with its own prefix cut off, so the limit
    // applies to ffmpeg's text alone.
    for (const auto& [text, prefix] : {std::pair{clip.error(), clip_prefix}, std::pair{track.error(), track_prefix}}) {
        const std::string_view cause = std::string_view(text).substr(prefix.size());
        // Counts characters by skipping UTF-8 continuation bytes, so the text may be longer than
        // 200 bytes.
        EXPECT_LE(chars(cause), 200);
        EXPECT_THAT(std::string(cause), Not(StartsWith("Input #"))) << cause;
        EXPECT_THAT(std::string(cause), HasSubstr("does not contain any stream")) << cause;
    }
    // A failed run must not leave a file under the final name, where it could pass for a finished
    // track.
    EXPECT_FALSE(fs::exists(home.data_home() / "cache" / "transcribe_tmp" / "silent.wav"));
}

TEST_F(Media, InputRulesComeFirst) {
    const fs::path missing = dir / "gone.mp4";
    EXPECT_EQ(extract_clip_audio(missing.string(), 0, 0).error(), "Video file not found: " + missing.string());
    EXPECT_EQ(extract_audio_track(missing.string()).error(), "Video file not found: " + missing.string());
    // The path exists, so a plain existence check would let it through; just the failure is
    // checked, not its text.
    EXPECT_FALSE(extract_audio_track(dir.string()));  // a folder is no input
    // No video is made in this test, so the log file exists only if the wrapper ran, and reading a
    // missing file has to give "".
    EXPECT_EQ(vx::testing::read_file(argv_log), "");  // ffmpeg never ran
}

// Covers names with several dots, none, or just a leading one, then paths without a file name. The
// byte FF is not valid UTF-8 and comes back as EF BF BD, the replacement character.
TEST(OutputStem, KeepsNamesWithoutARealExtension) {
    const std::pair<std::string, std::string> cases[] = {
        {"/v/clip.mp4", "clip"}, {"/v/archive.tar.gz", "archive.tar"}, {"/v/noext", "noext"},
        {"/v/.hidden", ".hidden"}, {"/v/", "audio"}, {"", "audio"}, {"/v/bad\xff.mp4", "bad\xEF\xBF\xBD"},
    };
    for (const auto& [path, stem] : cases) EXPECT_EQ(output_stem(path), stem) << path;
}

// ---- transcription ----

constexpr std::string_view kRole = "vexlume-transcribe-worker";

struct Transcribe : ::testing::Test {
    vx::testing::TestHome home;
    fs::path models = home.data_home() / "models" / "transcribe";
    fs::path large = models / "sherpa-onnx-paraformer-zh-2023-09-14";
    fs::path small = models / "sherpa-onnx-paraformer-zh-small-2024-03-09";
    fs::path punct = models / "sherpa-onnx-punct-ct-transformer-zh-en-vocab272727-2024-04-12" / "model.onnx";
    fs::path exe = home.data_home() / "worker/transcribe-worker/target/release/vexlume-transcribe-worker";
    fs::path audio = home.root() / "speech.wav";

    void SetUp() override {
        vx::paths::testing::reset();
        vx::standin::install_role(kRole, exe);
        fs::create_directories(large);
        vx::testing::write_file(punct, "onnx");
        // The 3.2 s length shows in the expected transcript, whose segments end at 1.5, 3.0 and
        // 3.2.
        auto made = video::run_ffmpeg({ffmpeg::ffmpeg_command(), "-v", "error", "-y", "-f", "lavfi", "-i",
                                       "sine=f=300:r=16000:d=3.2", "-ac", "1", audio.string()});
        ASSERT_TRUE(made) << made.error().err;
    }
    void TearDown() override { vx::paths::testing::reset(); }

    void answer(vx::Json entry) { vx::standin::write_control({{std::string(kRole), {{"transcribe", entry}}}}); }
    // Returns the first recorded start, not the latest, so it describes a test's first worker run.
    // It is empty when the worker never started, so check the size before indexing.
    std::vector<std::string> argv() {
        for (const auto& e : vx::standin::read_record(kRole))
            if (e["event"] == "start") return e["argv"].get<std::vector<std::string>>();
        return {};
    }
};

TEST_F(Transcribe, RunsTheWorkerOnTheWavWithBothModels) {
    auto t = run_transcribe_worker(audio.string());
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(vx::to_json_text(*t),
              R"({"text":"第1句第2句第3句","language":"zh","segments":[{"start":0.0,"end":1.5,"text":"第1句"},)"
              R"({"start":1.5,"end":3.0,"text":"第2句"},{"start":3.0,"end":3.2,"text":"第3句"}],"error":null})");
    // Both models are passed by path, and a WAV goes to the worker under its own path, without
    // conversion.
    EXPECT_EQ(argv(), (std::vector<std::string>{std::string(kRole), "--model-dir", large.string(), "--punct-model",
                                                punct.string(), "--audio", audio.string()}));
}

TEST_F(Transcribe, OtherAudioIsConvertedToWavFirst) {
    const fs::path mp3 = home.root() / "speech.m4a";
    ASSERT_TRUE(video::run_ffmpeg({ffmpeg::ffmpeg_command(), "-v", "error", "-y", "-i", audio.string(), "-c:a", "aac",
                                   mp3.string()}));
    auto t = run_transcribe_worker(mp3.string());
    ASSERT_TRUE(t) << t.error();
    const auto args = argv();
    // Must be fatal, because the next line reads args[6], the value after "--audio".
    ASSERT_EQ(args.size(), 7u);
    EXPECT_THAT(args[6], ::testing::EndsWith("_norm.wav"));
    EXPECT_FALSE(t->segments.empty());
}

// Removes the prerequisites one by one from the last checked to the first, so each new message
// proves that its check comes before the earlier ones.
TEST_F(Transcribe, MissingFilesAreNamedInOrder) {
    fs::remove_all(large);
    // The fallback is taken, and named, whether it exists or not.
    EXPECT_EQ(run_transcribe_worker(audio.string()).error(),
              "transcribe model not found: " + small.string() +
                  "（请下载 paraformer-zh 到 models/transcribe；推荐大模型 sherpa-onnx-paraformer-zh-2023-09-14 更准）");
    fs::create_directories(small);
    ASSERT_TRUE(run_transcribe_worker(audio.string()));
    // Index 2 is the value after "--model-dir". The failed call above never started the worker, so
    // this is the first start on record.
    EXPECT_EQ(argv()[2], small.string());

    // With the worker and both models in place, the missing audio is finally what gets reported;
    // the same path is kept below while earlier checks start to fail.
    EXPECT_EQ(run_transcribe_worker("/nowhere.wav").error(), "Audio file not found: /nowhere.wav");
    fs::remove(punct);
    EXPECT_EQ(run_transcribe_worker("/nowhere.wav").error(),
              "punctuation model not found: " + punct.string() + "（请下载 CT-Transformer 标点模型到 models/transcribe）");
    fs::remove(exe);
    EXPECT_EQ(run_transcribe_worker("/nowhere.wav").error(),
              "transcribe worker not found: " + exe.string() + "（请先构建 worker/transcribe-worker）");
}

// Covers an exit code, a death by signal, an unreadable answer and two error answers. The padded "
// boom  " must come back trimmed, and a kill by signal 9 must read as exit=-9.
TEST_F(Transcribe, WorkerFailuresKeepTheirExitAndOutput) {
    struct Case {
        vx::Json entry;
        std::string want;
    };
    const Case cases[] = {
        {{{"fail", "exit:3"}, {"stderr", {"  boom  "}}, {"before", {"partial"}}},
         "Transcribe failed (exit=3): stderr=boom stdout=partial"},
        {{{"fail", "signal"}}, "Transcribe failed (exit=-9): stderr= stdout="},
        {{{"fail", "reply"}, {"line", "  not json"}}, "Failed to parse"},
        {{{"fail", "reply"}, {"line", R"({"status":"error"})"}}, "unknown error"},
        {{{"fail", "reply"}, {"line", R"({"status":"error","message":"模型损坏"})"}}, "模型损坏"},
    };
    for (const auto& c : cases) {
        answer(c.entry);
        auto t = run_transcribe_worker(audio.string());
        ASSERT_FALSE(t) << c.entry;
        // The middle of this message is the JSON library's own wording, so only its beginning and
        // the trimmed raw output are pinned.
        if (c.want.starts_with("Failed to parse"))
            EXPECT_THAT(t.error(), ::testing::AllOf(StartsWith("Failed to parse transcribe output: "),
                                                    ::testing::EndsWith(" (raw: not json)")));
        else
            EXPECT_EQ(t.error(), c.want);
    }
}

// Of the five segments two survive: a start given as a string, a missing text and a bare 7 are
// each dropped without failing the whole, while an unknown key is ignored.
TEST(TranscriptOutput, WrappedAndBareAnswersAgree) {
    const std::string body =
        R"({"text":"你好","segments":[{"start":0,"end":2,"text":"你"},{"start":"1","end":2,"text":"x"},)"
        R"({"start":2.5,"end":3,"text":"好","extra":1},{"start":1,"end":2},7]})";
    // The newline after one answer and the spaces before the other must not matter.
    auto wrapped = transcript_from_output(R"({"output":)" + body + "}\n");
    auto bare = transcript_from_output("  " + body);
    ASSERT_TRUE(wrapped && bare);
    EXPECT_EQ(*wrapped, *bare);
    // Whole numbers come out as decimals, and the language is "zh" although the answer names none.
    EXPECT_EQ(vx::to_json_text(*bare), R"({"text":"你好","language":"zh","segments":[{"start":0.0,"end":2.0,"text":"你"},)"
                                       R"({"start":2.5,"end":3.0,"text":"好"}],"error":null})");
    // Valid JSON without a result is an empty transcript, not a failure.
    EXPECT_EQ(vx::to_json_text(transcript_from_output("[1]").value()),
              R"({"text":"","language":"zh","segments":[],"error":null})");
    // A message that is not a string counts as no message, but the error status still makes the
    // result a failure.
    EXPECT_EQ(transcript_from_output(R"({"status":"error","message":5})").error(), "unknown error");
}

}  // namespace
}  // namespace vx::app::transcribe
