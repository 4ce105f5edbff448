// The identity chain at real width on random weights: the vision tower's
// forward at 577 tokens (weights in memory), the identity encoder over five
// 577-token maps, and one denoising step's 20 cross-attention calls at 2304
// image tokens (a 768² picture), in F32 on the CPU. The encoder's and the
// modules' weights are written once to a temporary safetensors file.
//
//   bench_pulid [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include "bench_threads.h"
#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "vx/image_pulid/eva.h"
#include "vx/image_pulid/idformer.h"

namespace fs = std::filesystem;
using namespace vx::plugins::image::pulid;
using namespace vx::tensor;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t kEvaHidden = 2730;  // EVA02-CLIP-L's feed-forward width
// 48 * 48 = 2304, one token for each 16-pixel square.
constexpr int64_t kImageTokens = (768 / 16) * (768 / 16);

// Repeatable pseudo-random numbers in [-amplitude/2, amplitude/2). The generator wraps at 32 bits
// and its upper 24 bits become a fraction: the first step gives s = 1015568748, a fraction of
// about 0.236, and so about -0.53 at amplitude 2. The seed is the same in every call, so tensors
// of equal size and amplitude hold equal values.
std::vector<float> values(int64_t n, float amplitude) {
    std::vector<float> v(static_cast<size_t>(n));
    uint32_t s = 1;
    for (auto& x : v) x = amplitude * (float((s = s * 1664525u + 1013904223u) >> 8) / float(1 << 24) - 0.5f);
    return v;
}

// The number of elements; an empty shape gives 1, and {1, 32, 1024} gives 32768.
int64_t count(const Shape& s) {
    int64_t n = 1;
    for (int64_t d : s) n *= d;
    return n;
}

// Built on the first call and shared by every thread count, so the cost of making the weights is
// paid once and outside the timed loop. A tensor that is refused or a failed build throws, since a
// static's initializer has no other way to report it.
const EvaVisionTower& tower() {
    static const EvaVisionTower t = [] {
        const EvaConfig c;
        const int64_t C = 1024, T = int64_t(c.tokens());
        EvaWeights w;
        // The amplitude falls with the square root of the last dimension, because a sum over n
        // random terms grows with that root; layer outputs then keep a similar size at any width.
        // For {1024, 1024} it is 2 / 32 = 0.0625, so weights lie within ±0.03125.
        auto add = [&](const std::string& key, const Shape& s) {
            if (auto ok = w.add(key, s, values(count(s), 2.0f / std::sqrt(float(s.back())))); !ok)
                throw std::runtime_error(ok.error());
        };
        add("visual.patch_embed.proj.weight", {C, 3, 14, 14});
        add("visual.patch_embed.proj.bias", {C});
        add("visual.cls_token", {1, 1, C});
        add("visual.pos_embed", {1, T, C});
        for (int i = 0; i < 24; ++i) {
            const std::string p = fmt::format("visual.blocks.{}.", i);
            for (const char* n : {"norm1.weight", "norm1.bias", "attn.q_bias", "attn.v_bias", "attn.inner_attn_ln.weight",
                                  "attn.inner_attn_ln.bias", "attn.proj.bias", "norm2.weight", "norm2.bias", "mlp.w3.bias"})
                add(p + n, {C});
            for (const char* n : {"attn.q_proj.weight", "attn.k_proj.weight", "attn.v_proj.weight", "attn.proj.weight"})
                add(p + n, {C, C});
            // Shapes are {output, input}: w1 and w2 widen 1024 to 2730, and w3 below brings it
            // back.
            for (const char* n : {"mlp.w1.weight", "mlp.w2.weight"}) add(p + n, {kEvaHidden, C});
            for (const char* n : {"mlp.w1.bias", "mlp.w2.bias", "mlp.ffn_ln.weight", "mlp.ffn_ln.bias"}) add(p + n, {kEvaHidden});
            add(p + "mlp.w3.weight", {C, kEvaHidden});
            // One row less than pos_embed: the 336-pixel picture has 24 * 24 = 576 patches of 14
            // pixels, and the class token makes 577 without having a rotary row.
            add(p + "attn.rope.freqs_cos", {T - 1, 64});
            add(p + "attn.rope.freqs_sin", {T - 1, 64});
        }
        add("visual.norm.weight", {C});
        add("visual.norm.bias", {C});
        add("visual.head.weight", {768, C});
        add("visual.head.bias", {768});
        auto e = EvaVisionTower::build(w, c);
        if (!e) throw std::runtime_error(e.error());
        return std::move(*e);
    }();
    return t;
}

// The encoder's and the 20 modules' tensors, F32, in a safetensors file.
std::shared_ptr<WeightFile> pulid_file() {
    // Written on first use and kept open for both benchmarks that read it, each through its own
    // name prefix.
    static std::shared_ptr<WeightFile> file = [] {
        std::vector<std::pair<std::string, Shape>> t;
        const std::string e = "pulid_encoder.";
        t.push_back({e + "latents", {1, 32, 1024}});
        t.push_back({e + "proj_out", {1024, 2048}});
        // q is the width of the querying stream, kv that of the stream attended to, and inner the
        // attention width. Keys and values share one matrix, hence its 2 * inner rows. The 20
        // modules (3072, 2048, 2048) get to_kv {4096, 2048} and to_out {3072, 2048}.
        auto perceiver = [&](const std::string& p, int64_t q, int64_t kv, int64_t inner) {
            t.push_back({p + "norm1.weight", {kv}});
            t.push_back({p + "norm1.bias", {kv}});
            t.push_back({p + "norm2.weight", {q}});
            t.push_back({p + "norm2.bias", {q}});
            t.push_back({p + "to_q.weight", {inner, q}});
            t.push_back({p + "to_kv.weight", {2 * inner, kv}});
            t.push_back({p + "to_out.weight", {q, inner}});
        };
        // Each layer is an attention block under "0." and a feed-forward block under "1.", which
        // widens 1024 to 4096 and back. Index 1.2 has no tensor, so the numbering skips it.
        for (int k = 0; k < 10; ++k) {
            const std::string p = e + fmt::format("layers.{}.", k);
            perceiver(p + "0.", 1024, 1024, 1024);
            t.push_back({p + "1.0.weight", {1024}});
            t.push_back({p + "1.0.bias", {1024}});
            t.push_back({p + "1.1.weight", {4096, 1024}});
            t.push_back({p + "1.3.weight", {1024, 4096}});
        }
        // Three linear layers (0, 3, 6) with norms after the first two (1, 4), going from in
        // through 1024 and 1024 to out.
        auto mapping = [&](const std::string& p, int64_t in, int64_t out) {
            for (auto [n, s] : std::initializer_list<std::pair<const char*, Shape>>{
                     {"0.weight", {1024, in}}, {"0.bias", {1024}}, {"1.weight", {1024}}, {"1.bias", {1024}},
                     {"3.weight", {1024, 1024}}, {"3.bias", {1024}}, {"4.weight", {1024}}, {"4.bias", {1024}},
                     {"6.weight", {out, 1024}}, {"6.bias", {out}}})
                t.push_back({p + n, s});
        };
        for (int i = 0; i < 5; ++i) mapping(e + fmt::format("mapping_{}.", i), 1024, 1024);
        mapping(e + "id_embedding_mapping.", 1280, 5120);
        for (int i = 0; i < 20; ++i) perceiver(fmt::format("pulid_ca.{}.", i), 3072, 2048, 2048);

        // The header is JSON that gives each tensor's first byte and end byte, counted from the
        // start of the data. The latents take 32768 * 4 = 131072 bytes at [0, 131072], so proj_out
        // starts at 131072.
        std::string header = "{";
        size_t offset = 0;
        for (const auto& [name, s] : t) {
            const size_t bytes = size_t(count(s)) * 4;
            header += fmt::format("{}\"{}\":{{\"dtype\":\"F32\",\"shape\":[{}],\"data_offsets\":[{},{}]}}",
                                  header.size() > 1 ? "," : "", name, fmt::join(s, ","), offset, offset + bytes);
            offset += bytes;
        }
        header += "}";
        // Padded with spaces, which JSON allows at the end, to a multiple of 8 (1001 becomes
        // 1008). With the 8-byte length in front, the data then starts on an 8-byte boundary.
        header.resize((header.size() + 7) / 8 * 8, ' ');
        // The process id keeps runs at the same time apart. main() builds the same path again to
        // delete the folder, so both expressions must change together.
        const fs::path dir = fs::temp_directory_path() / fmt::format("vx_bench_pulid_{}", getpid());
        fs::create_directories(dir);
        const fs::path path = dir / "pulid.safetensors";
        std::ofstream out(path, std::ios::binary);
        // Taken after the padding, since the length has to cover the spaces. It is written as raw
        // bytes, which gives the format's little-endian order on a little-endian machine.
        const uint64_t n = header.size();
        out.write(reinterpret_cast<const char*>(&n), 8);
        out << header;
        // The order must be that of the header loop, because the offsets were added up in it. Only
        // one tensor's values are in memory at a time.
        for (const auto& [name, s] : t) {
            const auto v = values(count(s), 2.0f / std::sqrt(float(s.back())));
            out.write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * 4));
        }
        // Flushes the last buffered bytes before the file is opened for reading.
        out.close();
        auto f = WeightFile::open(path);
        if (!f) throw std::runtime_error(f.error());
        return *f;
    }();
    return file;
}

// The thread count is the benchmark's first argument, so a benchmark that calls this must be
// registered with one.
std::unique_ptr<Runner> runner(benchmark::State& state) {
    auto r = Runner::create({.n_threads = int(state.range(0))});
    if (!r) throw std::runtime_error(r.error());
    return std::move(*r);
}

}  // namespace

static void BM_EvaForward(benchmark::State& state) {
    const EvaVisionTower& t = tower();
    auto r = runner(state);
    const HostTensor x{{1, 3, 336, 336}, values(3 * 336 * 336, 2.0f)};
    for (auto _ : state) {
        auto out = t.forward(*r, x);
        if (!out) state.SkipWithError(out.error().c_str());
    }
    state.SetLabel("577 tokens");
}

static void BM_IdFormer(benchmark::State& state) {
    auto f = IDFormer::load(WeightStore(pulid_file()).scope("pulid_encoder"));
    if (!f) throw std::runtime_error(f.error());
    auto r = runner(state);
    const HostTensor id{{1, 1280}, values(1280, 1.0f)};
    // Five equal maps, one for each of mapping_0 to mapping_4.
    std::vector<HostTensor> hidden(5, HostTensor{{1, 577, 1024}, values(577 * 1024, 2.0f)});
    for (auto _ : state) {
        auto out = f->forward(*r, id, hidden);
        if (!out) state.SkipWithError(out.error().c_str());
    }
}

// One step's identity work: the 20 modules over the same image tokens.
static void BM_CrossAttentionStep(benchmark::State& state) {
    auto ca = IdCrossAttention::load_all(WeightStore(pulid_file()).scope("pulid_ca"), GGML_TYPE_F32);
    if (!ca) throw std::runtime_error(ca.error());
    auto r = runner(state);
    const auto id_values = values(2048 * 32, 1.0f), img_values = values(3072 * kImageTokens, 1.0f);
    for (auto _ : state) {
        // The graph is built anew in each iteration, but outside the measured span, which holds
        // only compute().
        Graph g(r->graph_params());
        // Dimensions go innermost first here, the reverse of the file's shapes: 32 tokens of width
        // 2048, matching the encoder's 32 latents and the output width of proj_out.
        auto id = g.input_f32(std::vector<int64_t>{2048, 32, 1}, id_values);
        auto img = g.input_f32(std::vector<int64_t>{3072, kImageTokens, 1}, img_values);
        if (!id || !img) throw std::runtime_error("inputs");
        ggml_tensor* sum = nullptr;
        for (const IdCrossAttention& m : *ca) {
            auto y = m.forward(g, *id, *img);
            if (!y) throw std::runtime_error(y.error());
            // Adding the results up makes all the modules part of the single output, so one
            // compute() has to run every one of them. Each takes the same img; they are not
            // chained.
            sum = sum ? *g.add(sum, *y) : *y;
        }
        g.output(sum);
        const auto t0 = Clock::now();
        if (auto ok = r->compute(g, {}); !ok) state.SkipWithError(ok.error().c_str());
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    state.SetLabel(fmt::format("20 modules, {} image tokens", kImageTokens));
}

BENCHMARK(BM_EvaForward)->Apply(vx::bench::with_threads<2>)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_IdFormer)->Apply(vx::bench::with_threads<2>)->Unit(benchmark::kMillisecond)->Iterations(2);
// UseManualTime makes the report use SetIterationTime's value; without it the graph's construction
// would count too.
BENCHMARK(BM_CrossAttentionStep)->Apply(vx::bench::with_threads<2>)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Does nothing when the filter left out both benchmarks that write the file, as the folder
    // then does not exist.
    fs::remove_all(fs::temp_directory_path() / fmt::format("vx_bench_pulid_{}", getpid()));
}
