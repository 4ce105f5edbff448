// Whole and streamed synthesis on a tiny model folder (make_engine_fixtures.py
// and the flow fixtures): a one-layer Qwen2 whose head gives exactly two
// speech tokens per text id, so lengths, chunks, log lines and files are
// exact; the voice library's trained voices; the refusals and the stop.
#include "vx/plugins/cosyvoice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>
#include <sstream>

#include "vx/testing/log_capture.h"
#include "engine_fixtures.h"
#include "vx/plugins/cosyvoice/chain.h"
#include "vx/plugins/cosyvoice/cosyvoice_messages.h"
#include "vx/plugins/cosyvoice/debug_file.h"
#include "vx/plugins/cosyvoice/voice.h"
#include "vx/tensor/generator.h"
#include "vx/testing/test_home.h"
#include "vx/testing/wait.h"

namespace fs = std::filesystem;
namespace cv = vx::plugins::cosyvoice;
using vx::plugins::CosyVoicePlugin;
using vx::plugins::TtsStreamChunk;
using vx::records::TTSRequest;

namespace {


std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string error_text(const auto& r) { return r ? std::string("ok") : r.error().display(); }

void write_embedding(const fs::path& dir, size_t n) {
    std::ofstream out(dir / "spk_emb.json");
    out << "[";
    for (size_t i = 0; i < n; ++i) out << (i ? ", " : "") << 0.01 * static_cast<double>(i);
    out << "]";
}

class Synthesis : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        home_ = new vx::testing::TestHome;
        cv::testing::lay_engine_folder(home_->root() / "cosyvoice", cv::testing::FolderFlow::tiny);
        const fs::path library = home_->data_home() / "output" / "voice_library";
        for (const char* voice : {"Anna", "Ben", "zero_shot_male", "Broken"}) {
            fs::create_directories(library / voice);
            fs::copy_file(kFlow / (std::string(voice) == "Broken" ? "voice_missing.safetensors" : "flow_decoder.safetensors"),
                          library / voice / cv::kTrainedDecoderFile);
        }
        for (const char* voice : {"Anna", "Broken"}) write_embedding(library / voice, 192);
        fs::create_directories(library / "NoDecoder");
        write_embedding(library / "NoDecoder", 192);

        holder_ = new std::shared_ptr<CosyVoicePlugin>(initialised());
        engine_ = holder_->get();
    }
    // A new engine on the tiny folder, initialised.
    static std::shared_ptr<CosyVoicePlugin> initialised(cv::NoiseSource noise = {}) {
        CosyVoicePlugin::Params params{home_->root() / "cosyvoice", output(), std::chrono::milliseconds(200)};
        params.flow.estimator.head_dim = 16;  // the rest of the geometry is read from the files
        params.threads = 1;  // tiny graphs: more threads only wait for each other
        params.noise = std::move(noise);
        params.debug_dir = debug();
        auto engine = vx::plugins::cosyvoice_plugin_new(params);
        auto ok = engine->initialize();
        EXPECT_TRUE(ok) << ok.error().display();
        return engine;
    }
    static void TearDownTestSuite() {
        delete holder_;
        delete home_;
    }

    static TTSRequest request(std::string text, std::string voice = "zero_shot_female") {
        return {std::move(text), std::move(voice), 1.0f, std::nullopt, std::nullopt};
    }
    static std::string error_of(const auto& r) { return r ? std::string("ok") : r.error().display(); }
    static fs::path output() { return home_->data_home() / "output"; }
    static fs::path library() { return output() / "voice_library"; }
    static fs::path debug() { return home_->data_home() / "cache" / "cosyvoice"; }
    static fs::path frontend(const char* wav) { return kFixtures / "frontend" / wav; }

    vx::testing::LogCapture log;
    static inline vx::testing::TestHome* home_ = nullptr;
    static inline std::shared_ptr<CosyVoicePlugin>* holder_ = nullptr;
    static inline CosyVoicePlugin* engine_ = nullptr;

    void expect_in_order(const std::vector<std::string>& lines) {
        int last = -1;
        for (const auto& line : lines) {
            int at = log.find(line);
            EXPECT_GT(at, last) << line;
            if (at >= 0) last = at;
        }
    }
};

TEST_F(Synthesis, ZeroShotWritesTheUtteranceWithItsLog) {
    auto r = engine_->synthesize(request("abcd"));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->duration_ms, 320u);  // 8 tokens, 16 frames, 7680 samples
    EXPECT_TRUE(r->audio_path.ends_with("_cosyvoice.wav")) << r->audio_path;
    EXPECT_EQ(fs::path(r->audio_path).parent_path(), output());
    EXPECT_EQ(fs::file_size(r->audio_path), 44u + 2 * 7680);
    expect_in_order({
        "[cosyvoice] synthesize: text_len=4, voice=zero_shot_female",
        "[cosyvoice] Tokenized: 4 text tokens [97, 98, 99, 100]",
        "[cosyvoice] step=0 seq=48 logits=[0.0000,10.0000]",
        "[cosyvoice] Speech tokens: 8 tokens",
        "[cosyvoice] Speech tokens: 8 tokens, range=[6553-6559], unique=7",
        "[cosyvoice] Flow mu: 16x80 (prompt_tokens=0, generated=8)",
        "[cosyvoice] Audio waveform: 7680 samples (0.3s)",
        "[cosyvoice] Synthesis complete: " + r->audio_path + " (320 ms)",
    });
    EXPECT_FALSE(log.contains("Aligned"));
    EXPECT_FALSE(log.contains("Trimmed"));
    EXPECT_FALSE(log.contains("more text tokens"));
    EXPECT_FALSE(fs::exists(output() / cv::kDebugFileName));
    const std::string record = read_file(debug() / cv::kDebugFileName);
    EXPECT_NE(record.find("\ntext: abcd\nvoice: zero_shot_female\ntext_token_ids(4): [97, 98, 99, 100]\n"
                         "has_reference_audio: false\n[cosyvoice] Generated 8 speech tokens from 4 text tokens\n"),
              std::string::npos);

    // The same request again (speed has no effect): the same length, other samples.
    TTSRequest again = request("abcd");
    again.speed = 2.0f;
    auto r2 = engine_->synthesize(again);
    ASSERT_TRUE(r2) << r2.error().display();
    EXPECT_EQ(r2->duration_ms, 320u);
    EXPECT_NE(read_file(r->audio_path), read_file(r2->audio_path));

    // 21 text ids are logged as 20 and one more.
    ASSERT_TRUE(engine_->synthesize(request(std::string(21, 'a'))));
    EXPECT_TRUE(log.contains("[cosyvoice] ... and 1 more text tokens"));
}

TEST_F(Synthesis, ReferenceRecordingConditionsTheFlowAndIsTrimmed) {
    TTSRequest with = request("abcd");
    with.reference_audio = frontend("speech2s.wav").string();
    with.reference_text = "ab";
    auto r = engine_->synthesize(with);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->duration_ms, 320u);
    expect_in_order({
        "[cosyvoice] Extracting voice clone features from " + frontend("speech2s.wav").string(),
        "[cosyvoice] Aligned: prompt_tokens=50 (50/50), prompt_feat=100 frames (100/100 total)",
        "[cosyvoice] Prompt text: 2 tokens [97, 98]",
        "[cosyvoice] Ref text available (2 tokens), but instruct2 mode: not in LLM",
        "[cosyvoice] Flow mu: 116x80 (prompt_tokens=50, generated=8)",
        "[cosyvoice] Trimmed: 116→16 frames (prompt_tokens=50)",
    });

    struct Case {
        TTSRequest request;
        std::string error;
    };
    TTSRequest empty_path = request("abcd");
    empty_path.reference_audio = "";
    const Case cases[] = {
        {empty_path, "Model inference failed: open wav : "},
        {request(""), "Model inference failed: LLM 未生成任何 speech tokens"},
    };
    for (const Case& c : cases) {
        std::string e = error_of(engine_->synthesize(c.request));
        EXPECT_EQ(e.substr(0, c.error.size()), c.error);
        std::vector<TtsStreamChunk> chunks;
        if (c.request.text.empty()) {
            e = error_of(engine_->synthesize_stream(c.request, [&](TtsStreamChunk ch) { chunks.push_back(ch); }));
            EXPECT_EQ(e, c.error);
            EXPECT_TRUE(chunks.empty());
        }
    }
}

TEST_F(Synthesis, LongTextsRunInPiecesJoinedInOrder) {
    // 60 ids with a sentence end after 30: two pieces of 60 speech tokens.
    const std::string text = std::string(29, 'a') + "." + std::string(30, 'b');
    auto r = engine_->synthesize(request(text));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(log.count("[cosyvoice] Speech tokens: 60 tokens, range="), 2u);
    EXPECT_EQ(r->duration_ms, 4800u);

    // The stream goes on in 40-frame chunks across the pieces, their frames
    // counted on from the first piece's; each of the five joins is 480
    // samples of overlap.
    std::vector<TtsStreamChunk> chunks;
    auto s = engine_->synthesize_stream(request(text), [&](TtsStreamChunk c) { chunks.push_back(std::move(c)); });
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(s->duration_ms, 4700u);
    std::vector<size_t> sizes;
    for (const auto& c : chunks) sizes.push_back(c.pcm.size());
    EXPECT_EQ(sizes, (std::vector<size_t>{18720, 18720, 18720, 18720, 18720, 18720, 480}));
    EXPECT_EQ(log.count("[cosyvoice] Streaming speech tokens: 60"), 2u);
    expect_in_order({"[cosyvoice] Stream chunk 2: frames 80..120 → 19200 samples (0.8s)",
                     "[cosyvoice] Stream chunk 3: frames 120..160 → 19200 samples (0.8s)",
                     "[cosyvoice] Streaming synthesis complete: 112800 samples (4.7s, 6 chunks)"});
}

// The 16-bit samples of a WAV file the engine wrote.
std::vector<int16_t> wav_samples(const std::string& path) {
    const std::string bytes = read_file(path);
    std::vector<int16_t> out(bytes.size() > 44 ? (bytes.size() - 44) / 2 : 0);
    std::memcpy(out.data(), bytes.data() + 44, 2 * out.size());
    return out;
}

// The same request and noise seed give the stream the samples of the whole
// synthesis when the piece is one chunk (10 text ids, 40 frames after the
// prompt), for a zero-shot voice with a reference and for a trained voice.
// Both ends are 16-bit: the WAV holds x·g·32767 (g = 0.95 / peak, its
// normalisation) and the stream x·32767, each truncated, so a sample of the
// WAV lies within 1 + 2g steps of g times the stream's. Longer pieces are
// solved chunk by chunk, each from noise of its own, and differ.
TEST_F(Synthesis, StreamGivesTheSamplesOfTheWholeSynthesis) {
    TTSRequest zero_shot = request("abcdefghij");
    zero_shot.reference_audio = frontend("speech2s.wav").string();
    struct Case {
        const char* name;
        TTSRequest request;
    };
    const Case cases[] = {{"zero-shot", zero_shot}, {"trained", request("abcdefghij", "Anna")}};
    vx::tensor::Generator generator(7);
    auto engine = initialised([&](size_t n) { return generator.normal(n); });
    for (const Case& c : cases) {
        generator = vx::tensor::Generator(7);
        auto whole = engine->synthesize(c.request);
        ASSERT_TRUE(whole) << c.name << ": " << whole.error().display();
        const std::vector<int16_t> wav = wav_samples(whole->audio_path);
        generator = vx::tensor::Generator(7);
        std::vector<int16_t> streamed;
        size_t chunks = 0;
        auto s = engine->synthesize_stream(c.request, [&](TtsStreamChunk chunk) {
            streamed.insert(streamed.end(), chunk.pcm.begin(), chunk.pcm.end());
            ++chunks;
        });
        ASSERT_TRUE(s) << c.name << ": " << s.error().display();
        EXPECT_EQ(chunks, 2u) << c.name << ": one chunk and the held-back samples";
        EXPECT_EQ(s->duration_ms, whole->duration_ms) << c.name;
        ASSERT_EQ(streamed.size(), wav.size()) << c.name;
        int peak = 0;
        for (int16_t v : streamed) peak = std::max(peak, std::abs(int(v)));
        ASSERT_GT(peak, 100) << c.name;
        ASSERT_LT(peak, 32767) << c.name << ": clamped";
        const double gain = 0.95 * 32767.0 / peak;
        size_t apart = 0;
        for (size_t i = 0; i < wav.size(); ++i)
            if (std::abs(double(wav[i]) - gain * streamed[i]) > 1.0 + 2.0 * gain) ++apart;
        EXPECT_EQ(apart, 0u) << c.name << ": of " << wav.size() << " samples, gain " << gain;
    }
}

// The stream solves and vocodes at most 40 frames at a time (480 samples a
// frame from the tiny vocoder), holds back min(n / 2, 480) samples of each
// output for the next one's fade and hands the last ones out marked
// finished. A reference's prompt frames are solved in front of every chunk
// and trimmed off; frames count from the prompt's start.
TEST_F(Synthesis, StreamSolvesAndHandsOnChunksOfAtMostFortyFrames) {
    struct Case {
        const char* name;
        std::string text, voice;
        const char* reference;
        std::vector<size_t> sizes;
        uint64_t duration_ms;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"50 speech tokens", std::string(25, 'a'), "zero_shot_female", nullptr, {18720, 18720, 9120, 480}, 1960,
         {"[cosyvoice] synthesize_stream: text_len=25, voice=zero_shot_female",
          "[cosyvoice] Streaming synthesis: voice=zero_shot_female, trained=false",
          "[cosyvoice] Streaming tokenized: 25 text tokens", "[cosyvoice] Streaming speech tokens: 50",
          "[cosyvoice] Stream chunk 0: frames 0..40 → 19200 samples (0.8s)",
          "[cosyvoice] Stream chunk 1: frames 40..80 → 19200 samples (0.8s)",
          "[cosyvoice] Stream chunk 2: frames 80..100 → 9600 samples (0.4s)",
          "[cosyvoice] Streaming synthesis complete: 47040 samples (2.0s, 3 chunks)"}},
        {"10 prompt tokens", std::string(25, 'a'), "zero_shot_female", "speech400ms.wav", {18720, 18720, 9120, 480},
         1960,
         {"[cosyvoice] Streaming zero-shot: reference \"" + frontend("speech400ms.wav").string() + "\"",
          "[cosyvoice] Trimmed: 60→40 frames (prompt_tokens=10)",
          "[cosyvoice] Stream chunk 0: frames 20..60 → 19200 samples (0.8s)",
          "[cosyvoice] Stream chunk 1: frames 60..100 → 19200 samples (0.8s)",
          "[cosyvoice] Trimmed: 40→20 frames (prompt_tokens=10)",
          "[cosyvoice] Stream chunk 2: frames 100..120 → 9600 samples (0.4s)"}},
        {"one short pass", "a", "zero_shot_female", nullptr, {1440, 480}, 80,
         {"[cosyvoice] Stream chunk 0: frames 0..4 → 1920 samples (0.1s)",
          "[cosyvoice] Streaming synthesis complete: 1920 samples (0.1s, 1 chunks)"}},
        {"trained voice", std::string(25, 'a'), "Anna", nullptr, {18720, 18720, 9120, 480}, 1960,
         {"[cosyvoice] Streaming synthesis: voice=Anna, trained=true", "[cosyvoice] Trained-voice mel: 40x80 (tokens=50)",
          "[cosyvoice] Stream chunk 0: frames 0..40 → 19200 samples (0.8s)",
          "[cosyvoice] Trained-voice mel: 20x80 (tokens=50)",
          "[cosyvoice] Stream chunk 2: frames 80..100 → 9600 samples (0.4s)"}},
    };
    auto engine = initialised();  // of its own: the trained voice stays loaded
    for (const Case& c : cases) {
        log.clear();
        TTSRequest r = request(c.text, c.voice);
        if (c.reference) r.reference_audio = frontend(c.reference).string();
        std::vector<TtsStreamChunk> chunks;
        auto out = engine->synthesize_stream(r, [&](TtsStreamChunk ch) { chunks.push_back(std::move(ch)); });
        ASSERT_TRUE(out) << c.name << ": " << out.error().display();
        EXPECT_EQ(out->audio_path, "") << c.name;
        EXPECT_EQ(out->duration_ms, c.duration_ms) << c.name;
        std::vector<size_t> sizes;
        for (const auto& ch : chunks) {
            sizes.push_back(ch.pcm.size());
            EXPECT_EQ(ch.sample_rate, 24000u) << c.name;
            EXPECT_EQ(ch.finished, &ch == &chunks.back()) << c.name;
        }
        EXPECT_EQ(sizes, c.sizes) << c.name;
        expect_in_order(c.lines);
        if (c.reference) {
            EXPECT_EQ(log.count("[cosyvoice] Trimmed: 60→40 frames (prompt_tokens=10)"), 2u);
        }
    }
}

// Each join fades the held-back samples out as the new ones fade in; the
// first chunk, with nothing held, goes out as it is.
TEST(StreamFade, HoldsBackAndFadesIntoTheNextChunk) {
    cv::CrossFade fade;
    const std::vector<float> ones(960, 1.0f), zeros(960, 0.0f), ramp = [] {
        std::vector<float> v(1000);
        for (size_t i = 0; i < v.size(); ++i) v[i] = 0.001f * float(i);
        return v;
    }();
    auto first = fade.join(ramp);  // o = 480
    EXPECT_EQ(first, std::vector<float>(ramp.begin(), ramp.begin() + 520));
    EXPECT_EQ(fade.held(), std::vector<float>(ramp.begin() + 520, ramp.end()));

    fade = cv::CrossFade{};
    fade.join(ones);
    const auto joined = fade.join(zeros);
    ASSERT_EQ(joined.size(), 480u);
    for (size_t t : {0u, 120u, 240u, 479u}) EXPECT_FLOAT_EQ(joined[t], 1.0f - float(t) / 480.0f) << t;
    EXPECT_EQ(fade.held(), std::vector<float>(480, 0.0f));

    // A chunk under 960 samples holds back half of it and fades over that half.
    const auto short_join = fade.join(std::vector<float>(600, 1.0f));  // o = 300
    ASSERT_EQ(short_join.size(), 300u);
    EXPECT_FLOAT_EQ(short_join[150], 0.5f);
    EXPECT_EQ(fade.held().size(), 300u);
    EXPECT_TRUE(fade.join(std::vector<float>(1, 1.0f)) == std::vector<float>(1, 1.0f));  // o = 0
    EXPECT_TRUE(fade.held().empty());
}

// A stop during the stream: no finished chunk, "cancelled".
TEST_F(Synthesis, AStopEndsTheStreamWithoutAFinishedChunk) {
    std::vector<TtsStreamChunk> chunks;
    std::stop_source stop;
    auto cancelled = engine_->synthesize_stream(
        request(std::string(25, 'a')),
        [&](TtsStreamChunk c) {
            chunks.push_back(std::move(c));
            stop.request_stop();
        },
        stop.get_token());
    EXPECT_EQ(error_of(cancelled), "Model inference failed: cancelled");
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_FALSE(chunks[0].finished);
}

TEST_F(Synthesis, ShutdownStopsARunningStreamAndEmptiesTheSlots) {
    auto engine = initialised();
    std::atomic<int> chunks = 0;
    std::promise<void> first;
    std::jthread running([&] {
        auto r = engine->synthesize_stream(request(std::string(25, 'a')), [&](TtsStreamChunk) {
            if (chunks++ > 0) return;
            // Hold the stream at its first chunk until the shutdown has begun, so
            // a fast machine cannot finish the whole text before the stop.
            first.set_value();
            vx::testing::wait_until([&] { return log.contains(cv::msg::kShuttingDown); });
        });
        EXPECT_EQ(error_of(r), "Model inference failed: cancelled");
    });
    first.get_future().wait();
    ASSERT_TRUE(engine->shutdown());
    running.join();
    EXPECT_LT(chunks.load(), 3);
    EXPECT_FALSE(log.contains("[cosyvoice] A synthesis is still running"));
    EXPECT_FALSE(engine->models().tokenizer);
    EXPECT_FALSE(engine->models().hift_session);
    EXPECT_EQ(error_of(engine->synthesize(request("ab"))), "Model inference failed: tokenizer not loaded");
}

TEST_F(Synthesis, AnUnwritableDebugRecordDoesNotFailTheCall) {
    fs::remove(debug() / cv::kDebugFileName);
    fs::create_directories(debug() / cv::kDebugFileName);  // a folder in its place
    auto r = engine_->synthesize(request("ab"));
    fs::remove_all(debug() / cv::kDebugFileName);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->duration_ms, 160u);
}

TEST(StreamPcm, ClampsScalesAndTruncates) {
    EXPECT_EQ(vx::plugins::to_pcm16(std::vector<float>{1.5f, -1.5f, 0.5f, -0.5f, NAN, -1.0f}),
              (std::vector<int16_t>{32767, -32767, 16383, -16383, 0, -32767}));
}

TEST_F(Synthesis, TrainedVoicesAreListedSelectedAndLoadedOnce) {
    auto voices = engine_->list_voices();
    std::vector<std::string> trained;
    for (size_t i = 4; i < voices.size(); ++i) {
        trained.push_back(voices[i].id);
        EXPECT_EQ(voices[i].name, voices[i].id);
        EXPECT_EQ(voices[i].gender, "Trained");
        EXPECT_EQ(voices[i].language, "zh-CN");
    }
    std::sort(trained.begin(), trained.end());
    EXPECT_EQ(trained, (std::vector<std::string>{"Anna", "Ben", "Broken"}));

    const char* loaded = "[cosyvoice] Trained voice 'Anna' decoder weights loaded";
    auto r = engine_->synthesize(request("abcd", "Anna"));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(r->audio_path.ends_with("_cosyvoice_trained.wav"));
    EXPECT_EQ(r->duration_ms, 320u);
    ASSERT_TRUE(engine_->synthesize(request("ab", "Anna")));
    EXPECT_EQ(log.count(loaded), 1u);
    expect_in_order({"[cosyvoice] Trained-voice synthesis: voice=Anna, dir=" + (library() / "Anna").string(),
                     "[cosyvoice] Trained-voice tokenized: 4 text tokens", "[cosyvoice] Trained-voice speech tokens: 8",
                     "[cosyvoice] Trained-voice mel: 16x80 (tokens=8)",
                     "[cosyvoice] Trained-voice synthesis complete: " + r->audio_path + " (320 ms)"});

    // Ben loads its decoder, then fails on its missing embedding; a broken
    // decoder keeps the record, so Anna after it loads nothing.
    std::vector<TtsStreamChunk> chunks;
    std::string ben = error_of(engine_->synthesize_stream(request("ab", "Ben"), [&](TtsStreamChunk c) { chunks.push_back(c); }));
    EXPECT_EQ(ben.rfind("Model inference failed: read spk_emb.json: ", 0), 0u) << ben;
    EXPECT_TRUE(chunks.empty());
    ASSERT_TRUE(engine_->synthesize(request("ab", "Anna")));
    EXPECT_EQ(log.count(loaded), 2u);
    std::string broken = error_of(engine_->synthesize(request("ab", "Broken")));
    EXPECT_EQ(broken.rfind("Model inference failed: load trained decoder: ", 0), 0u) << broken;
    ASSERT_TRUE(engine_->synthesize(request("ab", "Anna")));
    EXPECT_EQ(log.count(loaded), 2u);
    EXPECT_EQ(engine_->models().loaded_voice, "Anna");

    // A trained voice streams on the flow model with the estimator it holds.
    chunks.clear();
    auto streamed = engine_->synthesize_stream(request("abcd", "Anna"), [&](TtsStreamChunk c) { chunks.push_back(c); });
    ASSERT_TRUE(streamed) << streamed.error().display();
    EXPECT_EQ(streamed->duration_ms, 320u);  // 16 frames, 7680 samples
    ASSERT_FALSE(chunks.empty());
    EXPECT_TRUE(chunks.back().finished);
    EXPECT_EQ(log.count(loaded), 2u);

    // A zero-shot stream runs on the ONNX flow stages, as a whole zero-shot
    // synthesis does: the trained voice stays in the flow model.
    ASSERT_TRUE(engine_->synthesize_stream(request("ab"), [](TtsStreamChunk) {}));
    EXPECT_EQ(engine_->models().loaded_voice, "Anna");
    ASSERT_TRUE(engine_->synthesize(request("ab", "Anna")));
    EXPECT_EQ(log.count(loaded), 2u);
}

TEST(VoiceLibrary, IdsLookupAndEmbeddings) {
    vx::testing::TestHome home;
    const fs::path lib = home.root() / "voice_library";
    fs::create_directories(lib / "Anna");
    std::ofstream(lib / "Anna" / cv::kTrainedDecoderFile) << "x";
    std::ofstream(lib / cv::kTrainedDecoderFile) << "x";  // reached by "." and ""
    EXPECT_EQ(cv::trained_voice_dir(lib, "Anna"), lib / "Anna");
    for (std::string refused : std::vector<std::string>{"", ".", "..", "..\\Anna", "x/../Anna", "C:Anna", std::string("An\0na", 5), "An\nna"})
        EXPECT_FALSE(cv::trained_voice_dir(lib, refused)) << refused;
    EXPECT_EQ(cv::list_library_voices({}, home.root() / "missing").size(), 0u);

    struct Case {
        std::string text, error;
    };
    const Case cases[] = {
        {"", "Model inference failed: parse spk_emb.json: "},
        {"{\"a\": 1}", "Model inference failed: parse spk_emb.json: "},
        {"[1, \"2\"]", "Model inference failed: parse spk_emb.json: "},
        {"[1] x", "Model inference failed: parse spk_emb.json: "},
    };
    for (const Case& c : cases) {
        std::ofstream(lib / "Anna" / "spk_emb.json", std::ios::trunc) << c.text;
        auto r = cv::load_spk_emb(lib / "Anna");
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().display().rfind(c.error, 0), 0u) << r.error().display();
    }
    for (size_t n : {191u, 193u}) {
        write_embedding(lib / "Anna", n);
        EXPECT_EQ(error_text(cv::load_spk_emb(lib / "Anna")), "Model inference failed: spk_emb length " +
                                                                 std::to_string(n) + " != 192");
    }
    write_embedding(lib / "Anna", 192);
    auto ok = cv::load_spk_emb(lib / "Anna");
    ASSERT_TRUE(ok);
    EXPECT_FLOAT_EQ((*ok)[191], 1.91f);
    auto missing = cv::load_spk_emb(lib);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display().rfind("Model inference failed: read spk_emb.json: ", 0), 0u);
}

}  // namespace
