// The speech engine's plain-array routines at the sizes the engine meets them
// (10 s through the inverse STFT, 30 s of resampling, the speech-token head),
// loading Qwen2's 5 MB tokenizer.json, and the tokenizers' throughput on 1 MB
// of mixed Chinese and English text with each of the three test files.
#include "vx/plugins/cosyvoice/math.h"
#include "vx/plugins/cosyvoice/util.h"
#include "vx/tokenizer/tokenizer.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

namespace cv = vx::plugins::cosyvoice;

namespace {

// The fixed seed gives the same input in every run, so timings can be compared between runs.
std::vector<float> noise(std::size_t n, float lo, float hi) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(lo, hi);
    std::vector<float> v(n);
    for (auto& x : v) x = u(rng);
    return v;
}

void BM_Istft10s(benchmark::State& state) {
    // 10 * 24000 / 4 = 60000 hops, plus the frame at the start.
    const std::size_t frames = 60001;  // 10 s at 24 kHz, hop 4
    // Nine bins a frame, the count a 16-point transform of real samples has (16 / 2 + 1). The
    // phases cover nearly the full circle.
    auto mag = noise(9 * frames, 0.0f, 2.0f), phase = noise(9 * frames, -3.14f, 3.14f);
    for (auto _ : state) benchmark::DoNotOptimize(cv::istft(mag, phase, frames));
}
BENCHMARK(BM_Istft10s)->Unit(benchmark::kMillisecond);

void BM_Resample30s(benchmark::State& state) {
    // 720000 samples go in, which at 16 kHz last as long as 480000.
    auto x = noise(30 * 24000, -1.0f, 1.0f);
    for (auto _ : state) benchmark::DoNotOptimize(cv::resample_linear(x, 24000, 16000));
}
BENCHMARK(BM_Resample30s)->Unit(benchmark::kMillisecond);

void BM_SpeechTokenHead(benchmark::State& state) {
    // One vector of 896 values against a matrix of 6564 rows, 5881344 weights in all.
    auto x = noise(896, -1.0f, 1.0f), w = noise(6564 * 896, -0.05f, 0.05f), b = noise(6564, -0.1f, 0.1f);
    for (auto _ : state) benchmark::DoNotOptimize(cv::linear(x, w, b, 6564, 896));
}
BENCHMARK(BM_SpeechTokenHead)->Unit(benchmark::kMillisecond);

// Built once by repeating whole paragraphs until the text reaches 1 MiB, so it runs over by less
// than one paragraph. Throughput is therefore computed from text.size() and not from the nominal
// size.
const std::string& mixed_text() {
    static const std::string text = [] {
        const std::string paragraph =
            "Brindlewick 栖岚作坊 makes short videos on your own machine. 夜色中的小镇下着细雨，"
            "a red fox crosses the street under neon lights, 镜头缓缓推进。 Highly detailed, cinematic "
            "lighting, 4k; 我想在 apple 工作 1314151 天～ It's 2026, don't you think?\n";
        std::string s;
        while (s.size() < (1u << 20)) s += paragraph;
        return s;
    }();
    return text;
}

// The tokenizer lives inside the loop, so its destruction is timed together with reading and
// parsing the file.
void BM_LoadTokenizer(benchmark::State& state, const char* name) {
    const std::string path = std::string(VX_TOKENIZER_FIXTURES) + "/" + name + "_tokenizer.json";
    for (auto _ : state) {
        auto t = vx::tokenizer::Tokenizer::from_file(path);
        if (!t) state.SkipWithError(t.error().c_str());
        benchmark::DoNotOptimize(t);
    }
}
BENCHMARK_CAPTURE(BM_LoadTokenizer, qwen2, "qwen2")->Unit(benchmark::kMillisecond);

void BM_Tokenize1MB(benchmark::State& state, const char* name) {
    // Loaded before the loop so that only encode() is timed. A failed load has to return here,
    // because the loop dereferences t.
    auto t = vx::tokenizer::Tokenizer::from_file(std::string(VX_TOKENIZER_FIXTURES) + "/" + name + "_tokenizer.json");
    if (!t) {
        state.SkipWithError(t.error().c_str());
        return;
    }
    const std::string& text = mixed_text();
    for (auto _ : state) benchmark::DoNotOptimize(t->encode(text, true));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(BM_Tokenize1MB, qwen2, "qwen2")->Unit(benchmark::kMillisecond);
// The second argument is only the label in the report; the string picks the file, here
// unigram_tokenizer.json.
BENCHMARK_CAPTURE(BM_Tokenize1MB, unigram_t5, "unigram")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Tokenize1MB, clip, "clip")->Unit(benchmark::kMillisecond);

void BM_TokenizePrompt(benchmark::State& state, const char* name) {
    auto t = vx::tokenizer::Tokenizer::from_file(std::string(VX_TOKENIZER_FIXTURES) + "/" + name + "_tokenizer.json");
    if (!t) {
        state.SkipWithError(t.error().c_str());
        return;
    }
    // substr counts bytes, and a Chinese character takes three in UTF-8, so the prompt has fewer
    // than 1000 characters. The copy is made before the timed loop.
    const std::string prompt = mixed_text().substr(0, 1000);  // about 256 tokens
    for (auto _ : state) benchmark::DoNotOptimize(t->encode(prompt, true));
}
BENCHMARK_CAPTURE(BM_TokenizePrompt, qwen2, "qwen2")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_TokenizePrompt, unigram_t5, "unigram")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_TokenizePrompt, clip, "clip")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
