// The speech engine's models at their real sizes on random weights (speed
// does not depend on the values), written once as "llm.safetensors" and
// "flow.safetensors" in a temporary folder and mapped as the engine maps them:
// Qwen2 prefill of 64 rows plus 300 decode steps in tokens per second against
// the bound of this machine's read bandwidth (measured in the same run) over
// the weight bytes, with the time a step spends building its graph; one
// estimator pass at T = 500 (a solve is 20 of them); the encoder at 300 tokens;
// the generation rules (rows, choice) and the speech head per step, beside the
// Qwen2 step; the streaming path's model time per 40-frame chunk (ten solver
// steps on the flow model, then the tiny test vocoder graph, reported apart).
//
//   bench_speech_models [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "vx/plugins/cosyvoice/flow_model.h"
#include "vx/plugins/cosyvoice/infer.h"
#include "vx/plugins/cosyvoice/math.h"
#include "vx/plugins/cosyvoice/qwen2.h"

namespace cv = vx::plugins::cosyvoice;
namespace vt = vx::tensor;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kSpeechHeadBytes = 23.5e6;  // the caller's speech-token head, read once per token too

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Bytes per second of `threads` threads summing disjoint parts of `words`.
double read_bandwidth(const std::vector<uint64_t>& words, int threads) {
    std::vector<std::thread> pool;
    std::vector<uint64_t> sums(static_cast<size_t>(threads));
    const size_t per = words.size() / size_t(threads);
    const auto t0 = Clock::now();
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([&, i] {
            uint64_t s = 0;
            for (size_t k = size_t(i) * per; k < size_t(i + 1) * per; ++k) s += words[k];
            sums[size_t(i)] = s;
        });
    for (auto& t : pool) t.join();
    benchmark::DoNotOptimize(sums);
    return double(per * size_t(threads) * 8) / seconds_since(t0);
}

// A safetensors file of F32 tensors with small random values.
void write_random(const std::filesystem::path& path, const std::vector<std::pair<std::string, vt::Shape>>& tensors) {
    std::string header = "{";
    size_t offset = 0;
    for (const auto& [name, shape] : tensors) {
        size_t n = 1;
        for (int64_t d : shape) n *= size_t(d);
        header += fmt::format("{}\"{}\":{{\"dtype\":\"F32\",\"shape\":[{}],\"data_offsets\":[{},{}]}}",
                              header.size() > 1 ? "," : "", name, fmt::join(shape, ","), offset, offset + 4 * n);
        offset += 4 * n;
    }
    header += "}";
    header.append((8 - header.size() % 8) % 8, ' ');
    std::ofstream out(path, std::ios::binary);
    const uint64_t len = header.size();
    out.write(reinterpret_cast<const char*>(&len), 8);
    out << header;
    std::vector<float> chunk(1 << 20);
    uint32_t s = 12345;
    for (auto& v : chunk) v = (float((s = s * 1664525u + 1013904223u) >> 8) / float(1 << 24) - 0.5f) * 0.05f;
    for (size_t left = offset; left > 0;) {
        const size_t n = std::min(left, chunk.size() * 4);
        out.write(reinterpret_cast<const char*>(chunk.data()), std::streamsize(n));
        left -= n;
    }
}

std::vector<std::pair<std::string, vt::Shape>> qwen2_tensors(const cv::Qwen2Config& c) {
    const int64_t h = int64_t(c.hidden_size), in = int64_t(c.intermediate_size);
    const int64_t q = int64_t(c.num_attention_heads * c.head_dim), kv = int64_t(c.num_key_value_heads * c.head_dim);
    std::vector<std::pair<std::string, vt::Shape>> out;
    for (uint64_t i = 0; i < c.num_hidden_layers; ++i) {
        const std::string p = fmt::format("model.layers.{}.", i);
        for (auto [name, shape] : std::initializer_list<std::pair<const char*, vt::Shape>>{
                 {"self_attn.q_proj.weight", {q, h}}, {"self_attn.q_proj.bias", {q}},
                 {"self_attn.k_proj.weight", {kv, h}}, {"self_attn.k_proj.bias", {kv}},
                 {"self_attn.v_proj.weight", {kv, h}}, {"self_attn.v_proj.bias", {kv}},
                 {"self_attn.o_proj.weight", {h, q}}, {"mlp.gate_proj.weight", {in, h}},
                 {"mlp.up_proj.weight", {in, h}}, {"mlp.down_proj.weight", {h, in}},
                 {"input_layernorm.weight", {h}}, {"post_attention_layernorm.weight", {h}}})
            out.emplace_back(p + name, shape);
    }
    out.emplace_back("model.norm.weight", vt::Shape{h});
    return out;
}

std::vector<std::pair<std::string, vt::Shape>> flow_tensors(const cv::FlowModelGeometry& g) {
    const int64_t W = g.encoder.width, mel = g.estimator.mel;
    std::vector<std::pair<std::string, vt::Shape>> out = {{"input_embedding.weight", {g.vocabulary, W}},
                                                          {"spk_embed_affine_layer.weight", {mel, g.speaker}},
                                                          {"spk_embed_affine_layer.bias", {mel}},
                                                          {"encoder_proj.weight", {mel, W}},
                                                          {"encoder_proj.bias", {mel}}};
    for (const auto& [name, shape] : cv::flow_encoder_tensors(g.encoder)) out.emplace_back("encoder." + name, shape);
    const auto w = std::make_shared<cv::EstimatorWeights>();
    for (const auto& v : cv::estimator_named_vars({g.estimator, w, w})) out.emplace_back(v.name, v.shape);
    return out;
}

struct Files {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / fmt::format("vx-speech-bench-{}", getpid());
    Files() {
        std::filesystem::create_directories(dir);
        write_random(dir / "llm.safetensors", qwen2_tensors({}));
        write_random(dir / "flow.safetensors", flow_tensors({}));
    }
    ~Files() { std::filesystem::remove_all(dir); }
};
Files& files() {
    static Files f;
    return f;
}

std::unique_ptr<vt::Runner> runner(int threads) { return std::move(*vt::Runner::create({.n_threads = threads})); }

cv::HostTensor rows(int64_t n, int64_t width) {
    cv::HostTensor t{{1, n, width}, std::vector<float>(size_t(n * width))};
    for (size_t i = 0; i < t.values.size(); ++i) t.values[i] = float((i * 37) % 101) / 101.0f - 0.5f;
    return t;
}

}  // namespace

// Prefill 64 rows, then 300 steps of one row (capacity 365: room for the
// graph builds measured after them).
static void BM_Qwen2Generate(benchmark::State& state) {
    const int threads = int(state.range(0));
    auto model = cv::load_qwen2(files().dir / "llm.safetensors");
    if (!model) return state.SkipWithError(model.error().c_str());
    size_t weight_bytes = 0;
    for (const auto& e : model->file->entries()) weight_bytes += e.bytes;
    auto r = runner(threads);
    const cv::HostTensor prompt = rows(64, 896), one = rows(1, 896);
    double prefill = 0, decode = 0, build = 0;
    int64_t builds = 0;
    for (auto _ : state) {
        std::optional<cv::KvCache> slot;
        auto t0 = Clock::now();
        if (auto ok = cv::qwen2_forward(*model, *r, prompt, slot, 365); !ok) return state.SkipWithError(ok.error().c_str());
        prefill += seconds_since(t0);
        t0 = Clock::now();
        for (int i = 0; i < 300; ++i)
            if (auto ok = cv::qwen2_forward(*model, *r, one, slot, 0); !ok) return state.SkipWithError(ok.error().c_str());
        const double d = seconds_since(t0);
        decode += d;
        state.SetIterationTime(prefill + d);
        // A step with its stop already requested ends before computing: its
        // checks and graph build alone.
        std::stop_source stopped;
        stopped.request_stop();
        for (int i = 0; i < 20; ++i) {
            t0 = Clock::now();
            benchmark::DoNotOptimize(cv::qwen2_forward(*model, *r, one, slot, 0, stopped.get_token()));
            build += seconds_since(t0);
            ++builds;
        }
    }
    std::vector<uint64_t> words(size_t(1.2e9 / 8), 1);
    double bandwidth = 0;
    for (int i = 0; i < 3; ++i) bandwidth = std::max(bandwidth, read_bandwidth(words, threads));
    const double n = double(state.iterations());
    const double tok_s = 300.0 * n / decode, bound = bandwidth / (double(weight_bytes) + kSpeechHeadBytes);
    const double step = decode / (300.0 * n);
    state.counters["weight_GB"] = double(weight_bytes) / 1e9;
    state.counters["prefill_rows/s"] = 64.0 * n / prefill;
    state.counters["decode_tok/s"] = tok_s;
    state.counters["read_GB/s"] = bandwidth / 1e9;
    state.counters["bound_tok/s"] = bound;
    state.counters["of_bound"] = tok_s / bound;
    state.counters["step_ms"] = 1e3 * step;
    state.counters["beyond_weights_ms"] = 1e3 * (step - double(weight_bytes) / bandwidth);
    state.counters["graph_build_ms"] = 1e3 * build / double(builds);
}
BENCHMARK(BM_Qwen2Generate)->Arg(8)->Arg(2)->ArgName("threads")->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// One estimator pass at T = 500; a 10-step solve is 20 of them.
static void BM_EstimatorPass(benchmark::State& state) {
    const int threads = int(state.range(0));
    auto model = cv::load_flow_model(files().dir / "flow.safetensors");
    if (!model) return state.SkipWithError(model.error().c_str());
    auto r = runner(threads);
    const int64_t T = 500;
    const cv::HostTensor x = rows(80, T), frames{{1, 80, T}, x.values}, mask{{1, 1, T}, std::vector<float>(T, 1.0f)},
                         t{{1}, {0.5f}}, spks{{1, 80}, std::vector<float>(80, 0.1f)};
    double secs = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto v = cv::estimator_forward(model->estimator, *r, frames, mask, frames, t, spks, frames);
        if (!v) return state.SkipWithError(v.error().c_str());
        const double s = seconds_since(t0);
        state.SetIterationTime(s);
        secs += s;
    }
    state.counters["solve_s"] = 20.0 * secs / double(state.iterations());
}
BENCHMARK(BM_EstimatorPass)->Arg(8)->Arg(2)->ArgName("threads")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The encoder and its projection over 300 speech tokens (mu of 600 frames).
static void BM_EncoderAt300(benchmark::State& state) {
    const int threads = int(state.range(0));
    auto model = cv::load_flow_model(files().dir / "flow.safetensors");
    if (!model) return state.SkipWithError(model.error().c_str());
    auto r = runner(threads);
    const cv::HostTensor tokens = rows(300, 512);
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto mu = cv::flow_encode(*model, *r, tokens);
        if (!mu) return state.SkipWithError(mu.error().c_str());
        state.SetIterationTime(seconds_since(t0));
    }
}
BENCHMARK(BM_EncoderAt300)->Arg(8)->Arg(2)->ArgName("threads")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// 300 generation steps over fixed logits: the input rows, the masks and the
// choice without a model; then the speech head (6564 x 896) alone per step.
static void BM_GenerationStep(benchmark::State& state) {
    std::vector<float> logits(cv::kHeadWidth);
    for (size_t i = 0; i < logits.size(); ++i) logits[i] = float((i * 37) % 101) / 101.0f;
    logits[cv::kEndOfSpeech] = -10.0f;
    const std::vector<float> table = rows(6561, 896).values, head = rows(int64_t(cv::kHeadWidth), 896).values,
                             bias(cv::kHeadWidth, 0.1f);
    const cv::LogitsStep fixed = [&](std::span<const float>, size_t, uint64_t)
        -> std::expected<std::vector<float>, vx::kernel::KernelError> { return logits; };
    const std::vector<uint32_t> text(15, 3), instruct(14, 5);
    double rules = 0, head_s = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto tokens = cv::generate_speech_tokens(fixed, {table, table, table}, text, instruct, {});
        if (!tokens || tokens->size() != 300) return state.SkipWithError("generation did not run 300 steps");
        rules += seconds_since(t0);
        t0 = Clock::now();
        for (int i = 0; i < 30; ++i)
            benchmark::DoNotOptimize(cv::linear(std::span(table).first(896), head, bias, cv::kHeadWidth, 896));
        head_s += seconds_since(t0) * 10;
        state.SetIterationTime(rules + head_s);
    }
    const double steps = 300.0 * double(state.iterations());
    state.counters["rules_ms/step"] = 1e3 * rules / steps;
    state.counters["head_ms/step"] = 1e3 * head_s / steps;
}
BENCHMARK(BM_GenerationStep)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// One streamed chunk of 40 frames: ten Euler steps of the real-size flow
// model, then the vocoder (the tiny test graph, so its time is apart).
static void BM_StreamChunk(benchmark::State& state) {
    const int threads = int(state.range(0));
    auto model = cv::load_flow_model(files().dir / "flow.safetensors");
    if (!model) return state.SkipWithError(model.error().c_str());
    auto hift = cv::load_onnx(std::filesystem::path(VX_ENGINE_FIXTURES) / "hift" / "hift_noistft.onnx", cv::OnnxGroup::Gpu);
    if (!hift) return state.SkipWithError(hift.error().display().c_str());
    auto r = runner(threads);
    const cv::HostTensor x = rows(80, 40), mu{{1, 80, 40}, x.values}, cond{{1, 80, 40}, std::vector<float>(3200, 0.0f)},
                         spks{{1, 80}, std::vector<float>(80, 0.1f)};
    const cv::NoiseSource noise = cv::system_noise();
    double solve = 0, vocode = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto mel = cv::solve_flow_euler(*model, *r, mu, spks, cond, 10, noise);
        if (!mel) return state.SkipWithError(mel.error().c_str());
        const double s = seconds_since(t0);
        t0 = Clock::now();
        auto wave = cv::hift_vocode(*hift, mel->values, 40);
        if (!wave) return state.SkipWithError(wave.error().display().c_str());
        vocode += seconds_since(t0);
        solve += s;
        state.SetIterationTime(s);
    }
    state.counters["solve_ms"] = 1e3 * solve / double(state.iterations());
    state.counters["tiny_hift_ms"] = 1e3 * vocode / double(state.iterations());
    state.counters["chunk_audio_ms"] = 800;
}
BENCHMARK(BM_StreamChunk)->Arg(8)->Arg(2)->ArgName("threads")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
