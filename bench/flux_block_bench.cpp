// One real-width FLUX double block and one single block (random weights,
// Q8_0 as in the GGUF files, BF16 as in the safetensors file) at the token
// counts of a 512² and an 880² picture with 256 prompt tokens, extrapolated
// ×19 and ×38 to seconds per step. Beside the step: the work other than the
// products (attention, norms, rotary, element-wise) as a fraction of the
// products' time, the products' fraction of the F32 FMA peak (CPU time, as
// bench_tensor_matmul), and the longest node. Each run also prints one plain
// line (step time, size, threads, prompt tokens) to hold against other logs.
//
//   bench_flux_block [--benchmark_filter=...]
#include <ggml.h>
#include <gguf.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <unistd.h>

#include "fma_peak.h"
#include "vx/image_flux/model.h"
#include "vx/tensor/device.h"
#include "vx/tensor/weights.h"

namespace fs = std::filesystem;
using namespace vx::plugins::image::flux;
using namespace vx::tensor;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t kPromptTokens = 256;
const FluxConfig kConfig;  // the real geometry

// The tensors of double_blocks.0 and single_blocks.0 with their shapes.
std::vector<std::pair<std::string, Shape>> block_tensors() {
    const int64_t h = 3072, mlp = 12288, head = 128;
    std::vector<std::pair<std::string, Shape>> t;
    auto linear = [&](const std::string& n, int64_t in, int64_t out) {
        t.push_back({n + ".weight", {out, in}});
        t.push_back({n + ".bias", {out}});
    };
    for (const char* s : {"img", "txt"}) {
        const std::string p = fmt::format("double_blocks.0.{}", s);
        linear(p + "_mod.lin", h, 6 * h);
        linear(p + "_attn.qkv", h, 3 * h);
        t.push_back({p + "_attn.norm.query_norm.scale", {head}});
        t.push_back({p + "_attn.norm.key_norm.scale", {head}});
        linear(p + "_attn.proj", h, h);
        linear(p + "_mlp.0", h, mlp);
        linear(p + "_mlp.2", mlp, h);
    }
    linear("single_blocks.0.linear1", h, 3 * h + mlp);
    linear("single_blocks.0.linear2", h + mlp, h);
    t.push_back({"single_blocks.0.norm.query_norm.scale", {head}});
    t.push_back({"single_blocks.0.norm.key_norm.scale", {head}});
    linear("single_blocks.0.modulation.lin", h, 3 * h);
    return t;
}

std::vector<float> values(int64_t n, float amplitude) {
    std::vector<float> v(static_cast<size_t>(n));
    uint32_t s = 1;
    for (auto& x : v) x = amplitude * (float((s = s * 1664525u + 1013904223u) >> 8) / float(1 << 24) - 0.5f);
    return v;
}

// A GGUF of the two blocks, matrices in `type` (one quantized block of rows
// repeated: the speed does not depend on the values), vectors in F32.
fs::path block_file(ggml_type type) {
    static std::map<ggml_type, fs::path> made;
    if (auto it = made.find(type); it != made.end()) return it->second;
    const fs::path dir = fs::temp_directory_path() / fmt::format("vx_bench_flux_{}", getpid());
    fs::create_directories(dir);
    const fs::path path = dir / fmt::format("blocks_{}.gguf", type_text(type));
    const auto tensors = block_tensors();
    size_t bytes = 0;
    for (const auto& [n, s] : tensors)
        bytes += (s.size() == 2 ? ggml_row_size(type, s[1]) * size_t(s[0]) : size_t(s[0]) * 4) + 64;
    ggml_context* ctx = ggml_init({bytes + (tensors.size() + 1) * ggml_tensor_overhead(), nullptr, false});
    gguf_context* g = gguf_init_empty();
    for (const auto& [name, s] : tensors) {
        ggml_tensor* t = nullptr;
        if (s.size() == 1) {
            t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, s[0]);
            const auto v = values(s[0], 0.1f);
            std::memcpy(t->data, v.data(), ggml_nbytes(t));
        } else {
            const int64_t K = s[1], M = s[0], rows = 64;
            t = ggml_new_tensor_2d(ctx, type, K, M);
            const auto v = values(K * rows, 2.0f / std::sqrt(float(K)));
            std::vector<uint8_t> block(ggml_row_size(type, K) * rows);
            if (type == GGML_TYPE_BF16)
                ggml_fp32_to_bf16_row(v.data(), reinterpret_cast<ggml_bf16_t*>(block.data()), K * rows);
            else
                ggml_quantize_chunk(type, v.data(), block.data(), 0, rows, K, nullptr);
            for (int64_t m = 0; m < M; m += rows)
                std::memcpy(static_cast<uint8_t*>(t->data) + m * t->nb[1], block.data(),
                            size_t(std::min(rows, M - m)) * t->nb[1]);
        }
        ggml_set_name(t, name.c_str());
        gguf_add_tensor(g, t);
    }
    if (!gguf_write_to_file(g, path.c_str(), false)) throw std::runtime_error("cannot write " + path.string());
    gguf_free(g);
    ggml_free(ctx);
    return made[type] = path;
}

struct Blocks {
    std::shared_ptr<WeightFile> file;
    FluxModel::DoubleBlock dbl;
    FluxModel::SingleBlock single;
};

const Blocks& blocks(ggml_type type) {
    static std::map<ggml_type, Blocks> loaded;
    if (auto it = loaded.find(type); it != loaded.end()) return it->second;
    auto f = WeightFile::open(block_file(type));
    if (!f) throw std::runtime_error(f.error());
    WeightStore store(*f);
    auto d = FluxModel::load_double(kConfig, store.scope("double_blocks.0"), nullptr);
    auto s = FluxModel::load_single(kConfig, store.scope("single_blocks.0"), nullptr);
    if (!d || !s) throw std::runtime_error(d ? s.error() : d.error());
    return loaded[type] = Blocks{*f, std::move(*d), std::move(*s)};
}

struct Timing {
    double wall = 0, cpu = 0, longest = 0;
};

template <class Build>
Timing run(Runner& r, Build&& build) {
    Graph g(r.graph_params());
    auto out = build(g);
    if (!out) throw std::runtime_error(out.error());
    g.output(*out);
    const double c0 = vx::bench::cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const auto t0 = Clock::now();
    if (auto ok = r.compute(g, {}); !ok) throw std::runtime_error(ok.error());
    Timing t;
    t.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    t.cpu = vx::bench::cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - c0;
    t.longest = std::chrono::duration<double>(r.longest_node()).count();
    return t;
}

Result<ggml_tensor*> tokens(Graph& g, int64_t n) {
    return g.input_f32(std::vector<int64_t>{3072, n, 1}, values(3072 * n, 1.0f));
}

// The products of a block alone over inputs of their sizes, joined so that
// one output depends on all of them; their FLOP count goes to `flop`.
Result<ggml_tensor*> products(Graph& g, const std::vector<std::pair<const LoraLinear*, int64_t>>& layers, double& flop) {
    ggml_tensor* sum = nullptr;
    flop = 0;
    for (const auto& [l, n] : layers) {
        auto x = g.input_f32(std::vector<int64_t>{int64_t(l->in()), n}, values(int64_t(l->in()) * n, 1.0f));
        if (!x) return x;
        auto y = quantized_matmul_forward(g, const_cast<ggml_tensor*>(l->weight()), *x, Device{});
        if (!y) return y;
        auto first = g.view(*y, {1}, {}, 0);
        if (!first) return first;
        sum = sum ? *g.add(sum, *first) : *first;
        flop += 2.0 * double(l->in()) * double(l->out()) * double(n);
    }
    return sum;
}

HostTensor ids(int64_t image_tokens) {
    HostTensor t{{1, kPromptTokens + image_tokens, 3}, std::vector<float>(size_t(3 * (kPromptTokens + image_tokens)))};
    const int64_t side = int64_t(std::sqrt(double(image_tokens)));
    for (int64_t i = 0; i < image_tokens; ++i) {
        t.values[size_t(3 * (kPromptTokens + i) + 1)] = float(i / side);
        t.values[size_t(3 * (kPromptTokens + i) + 2)] = float(i % side);
    }
    return t;
}

}  // namespace

static void BM_FluxStep(benchmark::State& state) {
    const ggml_type type = state.range(0) == 0 ? GGML_TYPE_Q8_0 : GGML_TYPE_BF16;
    const int64_t side = state.range(1), image_tokens = (side / 16) * (side / 16), L = kPromptTokens + image_tokens;
    const int threads = int(state.range(2));
    const Blocks& b = blocks(type);
    auto runner = Runner::create({.n_threads = threads});
    if (!runner) {
        state.SkipWithError(runner.error().c_str());
        return;
    }
    Runner& r = **runner;
    const FluxModel model(kConfig);
    const HostTensor pos = ids(image_tokens);
    auto dbl = [&](Graph& g) -> Result<ggml_tensor*> {
        auto img = tokens(g, image_tokens), txt = tokens(g, kPromptTokens);
        auto vec = g.input_f32(std::vector<int64_t>{3072, 1}, values(3072, 1.0f));
        auto pe = FluxModel::rotary_tables(g, kConfig, pos);
        if (!img || !txt || !vec || !pe) return std::unexpected(std::string("inputs"));
        auto out = model.double_block(g, b.dbl, *img, *txt, *vec, *pe);
        if (!out) return std::unexpected(out.error());
        return g.concat(out->second, out->first, 1);
    };
    auto single = [&](Graph& g) -> Result<ggml_tensor*> {
        auto x = tokens(g, L);
        auto vec = g.input_f32(std::vector<int64_t>{3072, 1}, values(3072, 1.0f));
        auto pe = FluxModel::rotary_tables(g, kConfig, pos);
        if (!x || !vec || !pe) return std::unexpected(std::string("inputs"));
        return model.single_block(g, b.single, *x, *vec, *pe);
    };
    double dbl_flop = 0, single_flop = 0;
    const auto& im = b.dbl.img;
    const auto& tm = b.dbl.txt;
    const std::vector<std::pair<const LoraLinear*, int64_t>> dbl_layers = {
        {&im.mod.lin, 1}, {&im.attn.qkv, image_tokens}, {&im.attn.proj, image_tokens}, {&im.mlp0, image_tokens},
        {&im.mlp2, image_tokens}, {&tm.mod.lin, 1}, {&tm.attn.qkv, kPromptTokens}, {&tm.attn.proj, kPromptTokens},
        {&tm.mlp0, kPromptTokens}, {&tm.mlp2, kPromptTokens}};
    const std::vector<std::pair<const LoraLinear*, int64_t>> single_layers = {
        {&b.single.modulation.lin, 1}, {&b.single.linear1, L}, {&b.single.linear2, L}};

    Timing d, s, dm, sm;
    for (auto _ : state) {
        d = run(r, dbl);
        s = run(r, single);
        dm = run(r, [&](Graph& g) { return products(g, dbl_layers, dbl_flop); });
        sm = run(r, [&](Graph& g) { return products(g, single_layers, single_flop); });
        const double step = double(kConfig.depth) * d.wall + double(kConfig.depth_single_blocks) * s.wall;
        state.SetIterationTime(step);
    }
    const double step = double(kConfig.depth) * d.wall + double(kConfig.depth_single_blocks) * s.wall;
    const double mm = double(kConfig.depth) * dm.wall + double(kConfig.depth_single_blocks) * sm.wall;
    const double mm_cpu = double(kConfig.depth) * dm.cpu + double(kConfig.depth_single_blocks) * sm.cpu;
    const double mm_flop = double(kConfig.depth) * dbl_flop + double(kConfig.depth_single_blocks) * single_flop;
    const double cpu_rate = mm_flop / (mm_cpu / threads);
    state.SetLabel(fmt::format("{} {}x{}", type_text(type), side, side));
    state.counters["step_s"] = step;
    state.counters["double_s"] = d.wall;
    state.counters["single_s"] = s.wall;
    state.counters["other_over_matmul"] = (step - mm) / mm;
    state.counters["matmul_GFLOP/s"] = mm_flop / mm / 1e9;
    state.counters["matmul_of_peak256"] = cpu_rate / vx::bench::fma_peak(threads, false);
    if (vx::bench::cpu_has_avx512()) state.counters["matmul_of_peak512"] = cpu_rate / vx::bench::fma_peak(threads, true);
    state.counters["longest_node_ms"] = 1e3 * std::max(d.longest, s.longest);
    fmt::print("flux step {:.1f} s, image {}x{}, threads {}, prompt tokens {}, weights {}\n", step, side, side,
               threads, kPromptTokens, type_text(type));
}
BENCHMARK(BM_FluxStep)
    ->ArgsProduct({{0, 1}, {512, 880}, {8, 2}})
    ->ArgNames({"bf16", "side", "threads"})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(fs::temp_directory_path() / fmt::format("vx_bench_flux_{}", getpid()));
}
