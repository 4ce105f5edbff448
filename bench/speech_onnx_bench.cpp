// The speech engine's ONNX wrapper against bare Ort::Session::Run calls on the
// same sessions and inputs: our input building, run and output copies for the
// estimator at 500 frames, the vocoder network at 500 frames, the 30 s log-mel
// and the 10 s prompt mel (the tiny test graphs: only the overhead matters).
// "ratio" is bare time over ours (1.0: no overhead; the goal is at least 0.95).
// With VEXLUME_REAL_MODELS_DIR holding cosyvoice/, the real front end and
// stages are timed on a 10 s reference instead ("real_*").
//
//   bench_speech_onnx [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "vx/plugins/cosyvoice/audio.h"
#include "vx/plugins/cosyvoice/infer.h"
#include "vx/plugins/cosyvoice/onnx.h"

namespace cv = vx::plugins::cosyvoice;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const fs::path kFixtures = VX_ENGINE_FIXTURES;

// Standard normal values from a generator seeded anew on each call, so runs repeat and a shorter
// array is the beginning of a longer one: x, mu and cond in BM_estimator hold equal values.
std::vector<float> noise(size_t n) {
    std::mt19937 g(5);
    std::normal_distribution<float> d;
    std::vector<float> v(n);
    for (float& x : v) x = d(g);
    return v;
}

// One graph with what to feed it. The inputs hold spans, not data, so the arrays behind them must
// outlive compare; the callers keep them static. The field outputs is a count, taken from the
// graph's first output onward.
struct Stage {
    fs::path model;
    std::vector<cv::OnnxInput> inputs;
    size_t outputs;
};

// Ours (run_onnx with its checks and copies) and the bare run, alternating.
void compare(benchmark::State& state, const Stage& stage) {
    auto session = cv::load_onnx(stage.model, cv::OnnxGroup::Cpu);
    if (!session) {
        state.SkipWithError(session.error().display().c_str());
        return;
    }
    // A reference into the loaded session, so both runs share one set of weights and settings and
    // differ only in the code around Run.
    Ort::Session& s = *(*session)->session;
    auto memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
    std::vector<Ort::Value> values;
    std::vector<const char*> names;
    for (const cv::OnnxInput& in : stage.inputs) {
        // Float inputs only: std::get throws if the variant holds another element type.
        auto v = std::get<std::span<const float>>(in.values);
        // CreateTensor wraps the caller's buffer without copying it and wants a mutable pointer,
        // hence the const_cast; Run only reads its inputs. The values and names vectors must stay
        // in the same order, as Run pairs them by index.
        values.push_back(Ort::Value::CreateTensor<float>(memory, const_cast<float*>(v.data()), v.size(),
                                                         in.shape.data(), in.shape.size()));
        names.push_back(in.name);
    }
    Ort::AllocatorWithDefaultOptions allocator;
    // Owns the name strings that out_names points to, so it has to live through the loop. Growth
    // of the vector moves the owning pointers, not the strings.
    std::vector<Ort::AllocatedStringPtr> held;
    std::vector<const char*> out_names;
    for (size_t i = 0; i < stage.outputs; ++i) {
        held.push_back(s.GetOutputNameAllocated(i, allocator));
        out_names.push_back(held.back().get());
    }
    double ours = 0, bare = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto out = cv::run_onnx(**session, stage.inputs, stage.outputs);
        // One clock reading ends our run and starts the bare one, so nothing falls between the
        // two. Both results are released at the end of the iteration, after t2, and neither time
        // includes that.
        auto t1 = Clock::now();
        auto raw = s.Run(Ort::RunOptions{}, names.data(), values.data(), values.size(), out_names.data(),
                         out_names.size());
        auto t2 = Clock::now();
        benchmark::DoNotOptimize(out);
        benchmark::DoNotOptimize(raw);
        ours += std::chrono::duration<double>(t1 - t0).count();
        bare += std::chrono::duration<double>(t2 - t1).count();
    }
    state.counters["ours_ms"] = 1e3 * ours / static_cast<double>(state.iterations());
    state.counters["bare_ms"] = 1e3 * bare / static_cast<double>(state.iterations());
    // Total over total: 10 ms bare against 10.5 ms ours gives about 0.95. The benchmark's own time
    // column covers both runs together, so the separate times are in the counters.
    state.counters["ratio"] = bare / ours;
}

void BM_estimator(benchmark::State& state) {
    const int64_t t = 500;
    // Static because the library may call this function several times while it settles the
    // iteration count: the arrays are filled once and stay valid for the spans. Sizes must match
    // the shapes below, e.g. 2 * 80 * 500 = 80000 floats for {2, 80, 500}.
    static const auto x = noise(2 * 80 * 500), mask = std::vector<float>(2 * 500, 1.0f), mu = noise(2 * 80 * 500),
                      spks = noise(2 * 80), cond = noise(2 * 80 * 500);
    static const float times[2] = {0.3f, 0.3f};
    compare(state, {kFixtures / "cfm" / "flow.decoder.estimator.fp32.onnx",
                    {{"x", std::span<const float>(x), {2, 80, t}},
                     {"mask", std::span<const float>(mask), {2, 1, t}},
                     {"mu", std::span<const float>(mu), {2, 80, t}},
                     {"t", std::span<const float>(times), {2}},
                     {"spks", std::span<const float>(spks), {2, 80}},
                     {"cond", std::span<const float>(cond), {2, 80, t}}},
                    1});
}

void BM_vocoder(benchmark::State& state) {
    // The source has 120 columns for each mel frame plus one, 60001 for 500 frames, in 9 rows. One
    // zero array serves as both the real and the imaginary input, which works because inputs are
    // only read.
    static const auto mel = noise(80 * 500), source = std::vector<float>(9 * (120 * 500 + 1), 0.0f);
    const std::vector<int64_t> shape{1, 9, 120 * 500 + 1};
    compare(state, {kFixtures / "hift" / "hift_noistft.onnx",
                    {{"mel", std::span<const float>(mel), {1, 80, 500}},
                     {"source_stft_real", std::span<const float>(source), shape},
                     {"source_stft_imag", std::span<const float>(source), shape}},
                    2});
}

void BM_logmel_30s(benchmark::State& state) {
    // 480000 samples are 30 s at 16 kHz; the prompt mel below takes 24 kHz, so its 10 s are
    // 240000.
    static const auto audio = noise(480000);
    compare(state, {kFixtures / "frontend" / "whisper_logmel.onnx",
                    {{"audio", std::span<const float>(audio), {1, 480000}}}, 1});
}

void BM_prompt_mel_10s(benchmark::State& state) {
    static const auto audio = noise(240000);
    compare(state, {kFixtures / "frontend" / "feat_mel_24k.onnx",
                    {{"audio", std::span<const float>(audio), {1, 240000}}}, 1});
}

// Wall time, since ONNX Runtime may compute on its own threads, which the main thread's CPU time
// would miss.
BENCHMARK(BM_estimator)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_vocoder)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_logmel_30s)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_prompt_mel_10s)->Unit(benchmark::kMillisecond)->UseRealTime();

// The real models on a 10 s reference recording written next to them.
void real_stages() {
    const char* root = std::getenv("VEXLUME_REAL_MODELS_DIR");
    if (!root) return;
    const fs::path dir = fs::path(root) / "cosyvoice";
    vx::plugins::CosyVoiceModels m;
    // A model that does not load leaves its slot as it was and prints nothing here.
    auto load = [&](const char* file, vx::plugins::CosyVoiceModels::Session& slot) {
        auto s = cv::load_onnx(dir / file, cv::OnnxGroup::Cpu);
        if (s) slot = *s;
    };
    load("mel_fbank.onnx", m.mel_fbank_session);
    load("campplus.onnx", m.campplus_session);
    load("whisper_logmel.onnx", m.whisper_logmel_session);
    load("speech_tokenizer_v2.onnx", m.speech_tokenizer_session);
    load("feat_mel_24k.onnx", m.feat_mel_24k_session);
    load("hift_noistft.onnx", m.hift_session);
    const fs::path wav = fs::temp_directory_path() / "bench_speech_onnx_10s.wav";
    {
        // 10 s at 16 kHz. The inner scope closes the stream, and so flushes the file, before a
        // stage opens it.
        const auto samples = noise(160000);
        std::ofstream out(wav, std::ios::binary);
        auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
        auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
        // A 44-byte header for 16-bit mono PCM: 160000 samples of 2 bytes make 320000 data bytes,
        // the RIFF size adds the 36 header bytes that follow it, and the byte rate is 16000 * 2 =
        // 32000. Integers are written in host order, which matches WAV on a little-endian machine.
        out.write("RIFF", 4), u32(36 + 320000), out.write("WAVEfmt ", 8), u32(16), u16(1), u16(1), u32(16000),
            u32(32000), u16(2), u16(16), out.write("data", 4), u32(320000);
        // A value of 1.0 becomes 3000. The clamp comes before the cast because converting a float
        // outside the int16_t range is undefined.
        for (float s : samples) u16(static_cast<uint16_t>(static_cast<int16_t>(std::clamp(s * 3000.0f, -32768.0f, 32767.0f))));
    }
    // Times a single call with no warm-up, so first-run costs are included; a failed stage still
    // prints its time, marked as failed.
    auto time = [](const char* name, auto&& f) {
        auto t0 = Clock::now();
        bool ok = f();
        std::printf("real_%s: %.1f ms%s\n", name, 1e3 * std::chrono::duration<double>(Clock::now() - t0).count(),
                    ok ? "" : " (failed)");
    };
    time("speech_tokens", [&] { return cv::extract_speech_tokens(m, wav).has_value(); });
    time("prompt_mel", [&] { return cv::extract_prompt_mel(m, wav).has_value(); });
    time("speaker_embedding", [&] { return cv::extract_speaker_embedding(m, wav).has_value(); });
    // Takes its mel from memory rather than the recording; drawing those 40000 values is part of
    // the printed time.
    time("vocoder_500_frames", [&] { return cv::hift_vocode(m.hift_session, noise(80 * 500), 500).has_value(); });
    fs::remove(wav);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // Runs after the registered benchmarks whatever the filter selects, and returns at once when
    // the models folder is not set.
    real_stages();
    benchmark::Shutdown();
}
