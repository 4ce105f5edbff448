// The speech engine's models at their real sizes on random weights (speed
// does not depend on the values), written once as "llm.safetensors" and
// "flow.safetensors" in a temporary folder and mapped as the engine maps them:
// Qwen2 prefill of 64 rows plus 300 decode steps (with the speech head in the
// step's graph, as generation runs them) in tokens per second against the
// bound of this machine's read bandwidth (measured in the same run, eight
// accumulators a thread) over the bytes a step reads, with the time a step
// spends building its graph; the prefill alone, median of 15, and beside the
// prefill of a generation that follows one in the same rounds; the same
// model against llama.cpp's llama-bench in interleaved pairs when
// VEXLUME_LLAMA_BENCH names that program (built outside this tree); one estimator pass at T = 500 (a solve is 20 of them);
// 10 s of speech through the LM, the encoder and the solve (the real-time
// factor); the encoder at 300 tokens; the generation rules (rows, choice) per step;
// the streaming path's model time per 40-frame chunk (ten solver steps on the
// flow model, then the tiny test vocoder graph, reported apart).
//
//   bench_speech_models [--benchmark_filter=...]
//   VEXLUME_LLAMA_BENCH=/path/to/llama-bench taskset -c 4-7 bench_speech_models --benchmark_filter=Llama
//   (VEXLUME_LLAMA_BENCH_ARGS adds llama-bench options, e.g. "-fa off")
#include <ggml.h>
#include <gguf.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "fma_peak.h"
#include "bench_threads.h"
#include "machine_load.h"
#include "read_bandwidth.h"
#include "vx/plugins/cosyvoice/flow_model.h"
#include "vx/plugins/cosyvoice/infer.h"
#include "vx/plugins/cosyvoice/math.h"
#include "vx/plugins/cosyvoice/qwen2.h"

#include "speech_model_tensors.h"

namespace cv = vx::plugins::cosyvoice;
namespace vt = vx::tensor;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kSpeechHeadBytes = 4.0 * double(cv::kHeadWidth) * double(cv::kHidden);  // read once per token too

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

// The random values every file here repeats.
const std::vector<float>& random_chunk() {
    static const std::vector<float> chunk = [] {
        std::vector<float> c(1 << 20);
        uint32_t s = 12345;
        for (auto& v : c) v = (float((s = s * 1664525u + 1013904223u) >> 8) / float(1 << 24) - 0.5f) * 0.05f;
        return c;
    }();
    return chunk;
}

void write_random_bytes(std::ofstream& out, size_t bytes) {
    const std::vector<float>& chunk = random_chunk();
    for (size_t left = bytes; left > 0;) {
        const size_t n = std::min(left, chunk.size() * 4);
        out.write(reinterpret_cast<const char*>(chunk.data()), std::streamsize(n));
        left -= n;
    }
}

// A safetensors file of F32 tensors with small random values.
void write_random(const std::filesystem::path& path, const std::vector<std::pair<std::string, vt::Shape>>& tensors) {
    std::ofstream out(path, std::ios::binary);
    write_random_bytes(out, vx::bench::write_safetensors_header(out, tensors, "F32", 4));
}

using vx::bench::flow_tensors;
using vx::bench::qwen2_tensors;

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

// The speech head [kHeadWidth, kHidden] and its bias, random.
struct Head {
    std::vector<float> weight = std::vector<float>(cv::kHeadWidth * cv::kHidden), bias = std::vector<float>(cv::kHeadWidth);
    Head() {
        const std::vector<float>& c = random_chunk();
        for (size_t i = 0; i < weight.size(); ++i) weight[i] = c[i % c.size()];
        for (size_t i = 0; i < bias.size(); ++i) bias[i] = c[(i * 7) % c.size()];
    }
};

struct Generation {
    double prefill = 0, decode = 0;
};

// Prefill 64 rows, then 300 steps of one row through the generation's step
// (Qwen2, then the head in the same graph), on a fresh cache of 365 places.
Generation generate(const cv::Qwen2Model& model, vt::Runner& r, const Head& head) {
    const cv::HostTensor prompt = rows(64, 896), one = rows(1, 896);
    const cv::LogitsStep step = cv::qwen2_logits(model, r, head.weight, head.bias);
    Generation g;
    auto t0 = Clock::now();
    if (auto ok = step(prompt.values, 64, 365); !ok) throw std::runtime_error(ok.error().display());
    g.prefill = seconds_since(t0);
    t0 = Clock::now();
    for (int i = 0; i < 300; ++i)
        if (auto ok = step(one.values, 1, 365); !ok) throw std::runtime_error(ok.error().display());
    g.decode = seconds_since(t0);
    return g;
}

size_t weight_bytes(const cv::Qwen2Model& model) {
    size_t bytes = 0;
    for (const auto& e : model.file->entries()) bytes += e.bytes;
    return bytes;
}

}  // namespace

// The machine's F32 FMA peak (CPU time per thread, summed) and read
// bandwidth at the threads the models run on, for the ratios of one run.
static void BM_Machine(benchmark::State& state) {
    const int threads = int(state.range(0));
    for (auto _ : state) {
        state.counters["fma_peak256_GFLOP/s"] = vx::bench::fma_peak(threads, false) / 1e9;
        if (vx::bench::cpu_has_avx512()) state.counters["fma_peak512_GFLOP/s"] = vx::bench::fma_peak(threads, true) / 1e9;
        state.counters["read_GB/s"] = vx::bench::read_bandwidth(threads) / 1e9;
    }
    state.counters["load"] = bench::load_average();
}
BENCHMARK(BM_Machine)->Apply(vx::bench::with_threads<>)->Iterations(1)->Unit(benchmark::kSecond);

static void BM_Qwen2Generate(benchmark::State& state) {
    const int threads = int(state.range(0));
    auto model = cv::load_qwen2(files().dir / "llm.safetensors");
    if (!model) return state.SkipWithError(model.error().c_str());
    const Head head;
    auto r = runner(threads);
    const cv::HostTensor one = rows(1, 896);
    const double load0 = bench::load_average();
    generate(*model, *r, head);  // warm
    std::vector<double> prefill, decode;
    double build = 0;
    int64_t builds = 0;
    for (auto _ : state) {
        const Generation g = generate(*model, *r, head);
        prefill.push_back(g.prefill);
        decode.push_back(g.decode);
        state.SetIterationTime(g.prefill + g.decode);
    }
    // A step with its stop already requested ends before computing: its
    // checks and graph build alone.
    std::optional<cv::KvCache> slot;
    if (auto ok = cv::qwen2_forward(*model, *r, rows(64, 896), slot, 365); !ok) return state.SkipWithError(ok.error().c_str());
    std::stop_source stopped;
    stopped.request_stop();
    for (int i = 0; i < 20; ++i) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(cv::qwen2_forward(*model, *r, one, slot, 0, stopped.get_token()));
        build += seconds_since(t0);
        ++builds;
    }
    const double bandwidth = vx::bench::read_bandwidth(threads);
    const double bytes = double(weight_bytes(*model)) + kSpeechHeadBytes;
    const double tok_s = 300.0 / median(decode), bound = bandwidth / bytes;
    const double step = median(decode) / 300.0;
    state.counters["step_GB"] = bytes / 1e9;
    state.counters["prefill_rows/s"] = 64.0 / median(prefill);
    state.counters["decode_tok/s"] = tok_s;
    state.counters["read_GB/s"] = bandwidth / 1e9;
    state.counters["bound_tok/s"] = bound;
    state.counters["of_bound"] = tok_s / bound;
    state.counters["step_ms"] = 1e3 * step;
    state.counters["beyond_weights_ms"] = 1e3 * (step - bytes / bandwidth);
    state.counters["graph_build_ms"] = 1e3 * build / double(builds);
    state.counters["load"] = 0.5 * (load0 + bench::load_average());
}
BENCHMARK(BM_Qwen2Generate)->Apply(vx::bench::with_threads<2>)->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);

// The 64-row prefill alone (with the head over its last row, as generation
// runs it), each on a fresh cache: the median of many, since one prefill is
// short beside the decode that follows it in BM_Qwen2Generate.
static void BM_Qwen2Prefill(benchmark::State& state) {
    const int threads = int(state.range(0));
    auto model = cv::load_qwen2(files().dir / "llm.safetensors");
    if (!model) return state.SkipWithError(model.error().c_str());
    const Head head;
    auto r = runner(threads);
    const cv::HostTensor prompt = rows(64, 896);
    const double load0 = bench::load_average();
    std::vector<double> times;
    for (int warm = 0; warm < 2; ++warm)
        if (auto ok = cv::qwen2_logits(*model, *r, head.weight, head.bias)(prompt.values, 64, 365); !ok)
            return state.SkipWithError(ok.error().display().c_str());
    for (auto _ : state) {
        const cv::LogitsStep step = cv::qwen2_logits(*model, *r, head.weight, head.bias);
        const auto t0 = Clock::now();
        if (auto ok = step(prompt.values, 64, 365); !ok) return state.SkipWithError(ok.error().display().c_str());
        times.push_back(seconds_since(t0));
        state.SetIterationTime(times.back());
    }
    state.counters["prefill_rows/s"] = 64.0 / median(times);
    state.counters["load"] = 0.5 * (load0 + bench::load_average());
}
BENCHMARK(BM_Qwen2Prefill)->Apply(vx::bench::with_threads<2>)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);

// The same prefill alone and as the next generation's first step right after
// a generation's 300 decode steps, in interleaved rounds of one process (three
// alone, then one after decode), so that the load and the machine's state
// are the same for both: their rates and the time inside over the time alone.
static void BM_Qwen2PrefillAfterDecode(benchmark::State& state) {
    const int threads = int(state.range(0));
    auto model = cv::load_qwen2(files().dir / "llm.safetensors");
    if (!model) return state.SkipWithError(model.error().c_str());
    const Head head;
    auto r = runner(threads);
    const cv::HostTensor prompt = rows(64, 896);
    const double load0 = bench::load_average();
    auto prefill = [&] {
        const cv::LogitsStep step = cv::qwen2_logits(*model, *r, head.weight, head.bias);
        const auto t0 = Clock::now();
        if (auto ok = step(prompt.values, 64, 365); !ok) throw std::runtime_error(ok.error().display());
        return seconds_since(t0);
    };
    generate(*model, *r, head);  // warm
    std::vector<double> alone, inside;
    for (auto _ : state) {
        for (int i = 0; i < 3; ++i) alone.push_back(prefill());
        generate(*model, *r, head);
        inside.push_back(prefill());
        state.SetIterationTime(inside.back());
    }
    state.counters["alone_rows/s"] = 64.0 / median(alone);
    state.counters["after_decode_rows/s"] = 64.0 / median(inside);
    state.counters["after_over_alone"] = median(inside) / median(alone);
    state.counters["load"] = 0.5 * (load0 + bench::load_average());
}
BENCHMARK(BM_Qwen2PrefillAfterDecode)->Apply(vx::bench::with_threads<>)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

namespace {

// The same random model in llama.cpp's GGUF layout: the speech head as the
// output layer over a vocabulary of its width (no tokenizer), so that a
// decode step of both reads the same bytes.
std::filesystem::path llama_gguf(const cv::Qwen2Config& c) {
    const std::filesystem::path path = files().dir / "qwen2-f32.gguf";
    if (std::filesystem::exists(path)) return path;
    const int64_t h = int64_t(c.hidden_size), in = int64_t(c.intermediate_size), vocab = int64_t(cv::kHeadWidth);
    const int64_t q = int64_t(c.num_attention_heads * c.head_dim), kv = int64_t(c.num_key_value_heads * c.head_dim);
    std::vector<std::pair<std::string, std::vector<int64_t>>> tensors = {
        {"token_embd.weight", {h, vocab}}, {"output_norm.weight", {h}}, {"output.weight", {h, vocab}}};
    for (uint64_t i = 0; i < c.num_hidden_layers; ++i) {
        const std::string p = fmt::format("blk.{}.", i);
        for (auto& [name, ne] : std::initializer_list<std::pair<const char*, std::vector<int64_t>>>{
                 {"attn_norm.weight", {h}}, {"attn_q.weight", {h, q}}, {"attn_q.bias", {q}}, {"attn_k.weight", {h, kv}},
                 {"attn_k.bias", {kv}}, {"attn_v.weight", {h, kv}}, {"attn_v.bias", {kv}},
                 {"attn_output.weight", {q, h}}, {"ffn_norm.weight", {h}}, {"ffn_gate.weight", {h, in}},
                 {"ffn_up.weight", {h, in}}, {"ffn_down.weight", {in, h}}})
            tensors.emplace_back(p + name, ne);
    }
    ggml_context* ctx = ggml_init({(tensors.size() + 1) * ggml_tensor_overhead(), nullptr, true});
    gguf_context* g = gguf_init_empty();
    gguf_set_val_str(g, "general.architecture", "qwen2");
    gguf_set_val_u32(g, "qwen2.context_length", uint32_t(c.max_position_embeddings));
    gguf_set_val_u32(g, "qwen2.embedding_length", uint32_t(h));
    gguf_set_val_u32(g, "qwen2.block_count", uint32_t(c.num_hidden_layers));
    gguf_set_val_u32(g, "qwen2.feed_forward_length", uint32_t(in));
    gguf_set_val_u32(g, "qwen2.attention.head_count", uint32_t(c.num_attention_heads));
    gguf_set_val_u32(g, "qwen2.attention.head_count_kv", uint32_t(c.num_key_value_heads));
    gguf_set_val_f32(g, "qwen2.rope.freq_base", float(c.rope_theta));
    gguf_set_val_f32(g, "qwen2.attention.layer_norm_rms_epsilon", float(c.rms_norm_eps));
    gguf_set_val_u32(g, "qwen2.vocab_size", uint32_t(vocab));
    gguf_set_val_str(g, "tokenizer.ggml.model", "none");
    std::vector<size_t> sizes;
    for (const auto& [name, ne] : tensors) {
        ggml_tensor* t = ggml_new_tensor(ctx, GGML_TYPE_F32, int(ne.size()), ne.data());
        ggml_set_name(t, name.c_str());
        gguf_add_tensor(g, t);
        sizes.push_back(ggml_nbytes(t));
    }
    std::vector<char> meta(gguf_get_meta_size(g));
    gguf_get_meta_data(g, meta.data());
    const size_t align = gguf_get_alignment(g);
    gguf_free(g);
    ggml_free(ctx);
    std::ofstream out(path, std::ios::binary);
    out.write(meta.data(), std::streamsize(meta.size()));
    const std::vector<char> pad(align, 0);
    for (size_t bytes : sizes) {
        write_random_bytes(out, bytes);
        out.write(pad.data(), std::streamsize((align - bytes % align) % align));
    }
    if (!out) throw std::runtime_error("cannot write " + path.string());
    return path;
}

// llama-bench's prompt (64) and generation (300) rates, tokens per second.
std::pair<double, double> llama_rates(const std::string& program, const std::filesystem::path& model, int threads) {
    const char* extra = std::getenv("VEXLUME_LLAMA_BENCH_ARGS");  // e.g. "-fa off"
    const std::string command = fmt::format("'{}' -m '{}' -p 64 -n 300 -t {} -r 1 -o jsonl {} 2>/dev/null", program,
                                            model.string(), threads, extra ? extra : "");
    FILE* p = popen(command.c_str(), "r");
    if (!p) throw std::runtime_error("cannot run " + program);
    std::string text;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
    if (pclose(p) != 0) throw std::runtime_error("llama-bench failed: " + command);
    double prompt = 0, gen = 0;
    size_t at = 0;
    while ((at = text.find("\"n_prompt\": ", at)) != std::string::npos) {
        const int n_prompt = std::atoi(text.c_str() + at + 12);
        const size_t ts = text.find("\"avg_ts\": ", at);
        if (ts == std::string::npos) break;
        (n_prompt > 0 ? prompt : gen) = std::atof(text.c_str() + ts + 10);
        at = ts;
    }
    if (prompt <= 0 || gen <= 0) throw std::runtime_error("no rates in llama-bench's output: " + text);
    return {prompt, gen};
}

}  // namespace

// Ours and llama-bench on the same weights, one after the other each round;
// the ratios are our time over the peer's (medians), beside the bandwidth
// and the load of the same run.
static void BM_Qwen2AgainstLlama(benchmark::State& state) {
    const char* program = std::getenv("VEXLUME_LLAMA_BENCH");
    if (!program || !*program) return state.SkipWithError("VEXLUME_LLAMA_BENCH names no llama-bench program");
    const int threads = int(state.range(0));
    auto model = cv::load_qwen2(files().dir / "llm.safetensors");
    if (!model) return state.SkipWithError(model.error().c_str());
    const Head head;
    auto r = runner(threads);
    const std::filesystem::path gguf = llama_gguf(model->config);
    const double load0 = bench::load_average();
    generate(*model, *r, head);  // warm, both
    llama_rates(program, gguf, threads);
    std::vector<double> ours_prefill, ours_decode, peer_prefill, peer_decode;
    for (auto _ : state) {
        const Generation g = generate(*model, *r, head);
        ours_prefill.push_back(64.0 / g.prefill);
        ours_decode.push_back(300.0 / g.decode);
        const auto [pp, tg] = llama_rates(program, gguf, threads);
        peer_prefill.push_back(pp);
        peer_decode.push_back(tg);
        state.SetIterationTime(g.prefill + g.decode);
    }
    const double bandwidth = vx::bench::read_bandwidth(threads);
    const double bytes = double(weight_bytes(*model)) + kSpeechHeadBytes;
    state.counters["prefill_rows/s"] = median(ours_prefill);
    state.counters["llama_prefill_rows/s"] = median(peer_prefill);
    state.counters["prefill_ratio"] = median(peer_prefill) / median(ours_prefill);
    state.counters["decode_tok/s"] = median(ours_decode);
    state.counters["llama_decode_tok/s"] = median(peer_decode);
    state.counters["decode_ratio"] = median(peer_decode) / median(ours_decode);
    state.counters["read_GB/s"] = bandwidth / 1e9;
    state.counters["of_bound"] = median(ours_decode) / (bandwidth / bytes);
    state.counters["llama_of_bound"] = median(peer_decode) / (bandwidth / bytes);
    state.counters["load"] = 0.5 * (load0 + bench::load_average());
}
BENCHMARK(BM_Qwen2AgainstLlama)->Apply(vx::bench::with_threads<2>)->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);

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
BENCHMARK(BM_EstimatorPass)->Apply(vx::bench::with_threads<2>)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

namespace {

// The multiply-adds of a guided solve over T frames, counted twice (FLOP):
// the products (linear layers and convolutions as column products) and the
// attention's two products per head, each step one pass over two rows.
struct SolveFlops {
    double products = 0, attention = 0;
    double total() const { return products + attention; }
};
SolveFlops solve_flops(const cv::EstimatorGeometry& g, int64_t T, int steps) {
    const double D = double(g.hidden), A = double(g.heads * g.head_dim), F = 4.0 * D, mel = double(g.mel);
    const double columns = 2.0 * double(T);  // two rows of T frames
    auto residual = [&](double in, double out) { return in * 3 * out + out * 3 * out + in * out; };
    const double blocks = double(cv::kTransformersPerStage) * double(g.mid_blocks + 2);
    double per_column = residual(4 * mel, D) + double(g.mid_blocks) * residual(D, D) + residual(2 * D, D);
    per_column += blocks * (3 * D * A + A * D + 2 * D * F);
    per_column += 3 * D * 3 * D + D * mel;  // the down and up convolutions, the final block and projection
    SolveFlops f;
    f.products = double(steps) * 2.0 * columns * per_column;
    f.attention = double(steps) * blocks * 2.0 * 4.0 * double(T) * double(T) * A;
    return f;
}

}  // namespace

// 10 s of speech through the models as synthesis runs them: the LM's prompt
// of 64 rows and 250 steps (25 tokens a second), the encoder over those 250
// tokens, the 10-step guided solve over the 500 frames of mu; the real-time
// factor is their time over 10 s (the vocoder is apart: only its tiny test
// graph exists here). Beside it the serial bound of this machine measured in
// the same run as BM_Machine measures it: the 250 steps' bytes at the read
// bandwidth plus the solve's FLOP at the 256-bit FMA peak, over 10 s; and
// the real-time factor over that bound, the solve's rate over the peak.
static void BM_SpeechRealTime(benchmark::State& state) {
    const int threads = int(state.range(0));
    auto lm = cv::load_qwen2(files().dir / "llm.safetensors");
    if (!lm) return state.SkipWithError(lm.error().c_str());
    auto flow = cv::load_flow_model(files().dir / "flow.safetensors");
    if (!flow) return state.SkipWithError(flow.error().c_str());
    const Head head;
    auto r = runner(threads);
    const cv::HostTensor prompt = rows(64, 896), one = rows(1, 896), tokens = rows(250, 512);
    const cv::HostTensor spks{{1, 80}, std::vector<float>(80, 0.1f)};
    const cv::NoiseSource noise = cv::system_noise();
    const double load0 = bench::load_average();
    double lm_s = 0, enc_s = 0, solve_s = 0, chunk_s = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        const cv::LogitsStep step = cv::qwen2_logits(*lm, *r, head.weight, head.bias);
        if (auto ok = step(prompt.values, 64, 365); !ok) return state.SkipWithError(ok.error().display().c_str());
        for (int i = 0; i < 250; ++i)
            if (auto ok = step(one.values, 1, 365); !ok) return state.SkipWithError(ok.error().display().c_str());
        lm_s = seconds_since(t0);
        t0 = Clock::now();
        auto mu = cv::flow_encode(*flow, *r, tokens);
        if (!mu) return state.SkipWithError(mu.error().c_str());
        enc_s = seconds_since(t0);
        const cv::HostTensor cond{mu->shape, std::vector<float>(mu->values.size(), 0.0f)};
        t0 = Clock::now();
        auto mel = cv::solve_flow_euler(*flow, *r, *mu, spks, cond, 10, noise);
        if (!mel) return state.SkipWithError(mel.error().c_str());
        solve_s = seconds_since(t0);
        state.SetIterationTime(lm_s + enc_s + solve_s);
        // The stream's first chunk: the first 40 frames of mu solved alone
        // (a trained voice, so no prompt frames in front), not counted above.
        const cv::HostTensor head_mu{{1, 80, 40}, cv::mel_frames(mu->values, size_t(mu->shape[2]), 0, 40)};
        const cv::HostTensor head_cond{head_mu.shape, std::vector<float>(80 * 40, 0.0f)};
        t0 = Clock::now();
        if (auto first = cv::solve_flow_euler(*flow, *r, head_mu, spks, head_cond, 10, noise); !first)
            return state.SkipWithError(first.error().c_str());
        chunk_s = seconds_since(t0);
    }
    const double peak = vx::bench::fma_peak(threads, false), bandwidth = vx::bench::read_bandwidth(threads);
    const SolveFlops flops = solve_flops(flow->geometry.estimator, 500, 10);
    const double step_bytes = double(weight_bytes(*lm)) + kSpeechHeadBytes;
    const double bound = (250.0 * step_bytes / bandwidth + flops.total() / peak) / 10.0;
    const double rtf = (lm_s + enc_s + solve_s) / 10.0;
    state.counters["lm_s"] = lm_s;
    state.counters["encoder_s"] = enc_s;
    state.counters["solve_s"] = solve_s;
    state.counters["rtf"] = rtf;
    state.counters["bound_rtf"] = bound;
    state.counters["rtf_over_bound"] = rtf / bound;
    state.counters["solve_GFLOP"] = flops.total() / 1e9;
    state.counters["solve_GFLOP/s"] = flops.total() / solve_s / 1e9;
    state.counters["solve_of_peak"] = flops.total() / solve_s / peak;
    state.counters["fma_peak256_GFLOP/s"] = peak / 1e9;
    state.counters["read_GB/s"] = bandwidth / 1e9;
    // The stream solves a piece 40 frames at a time: its first audio waits
    // for the LM, the encoder over the whole piece and one chunk's solve
    // (vocoder apart).
    state.counters["stream_first_chunk_s"] = lm_s + enc_s + chunk_s;
    state.counters["load"] = 0.5 * (load0 + bench::load_average());
}
BENCHMARK(BM_SpeechRealTime)->Apply(vx::bench::with_threads<2>)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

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
BENCHMARK(BM_EncoderAt300)->Apply(vx::bench::with_threads<2>)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// 300 generation steps over fixed logits: the input rows, the masks and the
// choice without a model (the speech head runs in the step's graph, timed
// with the decode above).
static void BM_GenerationStep(benchmark::State& state) {
    std::vector<float> logits(cv::kHeadWidth);
    for (size_t i = 0; i < logits.size(); ++i) logits[i] = float((i * 37) % 101) / 101.0f;
    logits[cv::kEndOfSpeech] = -10.0f;
    const std::vector<float> table = rows(6561, 896).values;
    const cv::LogitsStep fixed = [&](std::span<const float>, size_t, uint64_t)
        -> std::expected<std::vector<float>, vx::kernel::KernelError> { return logits; };
    const std::vector<uint32_t> text(15, 3), instruct(14, 5);
    double rules = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto tokens = cv::generate_speech_tokens(fixed, {table, table, table}, text, instruct, {});
        if (!tokens || tokens->size() != 300) return state.SkipWithError("generation did not run 300 steps");
        const double s = seconds_since(t0);
        rules += s;
        state.SetIterationTime(s);
    }
    state.counters["rules_ms/step"] = 1e3 * rules / (300.0 * double(state.iterations()));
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
BENCHMARK(BM_StreamChunk)->Apply(vx::bench::with_threads<2>)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
