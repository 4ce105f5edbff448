// One real-width FLUX double block and one single block (random weights,
// Q8_0 as in the GGUF files, BF16 as in the safetensors file) at the token
// counts of a 512² and a 1024² picture with 256 prompt tokens: the pair's
// time (one double plus one single block, what the peers' figures count),
// extrapolated ×19 and ×38 to seconds per step. Warm medians: every graph
// runs once untimed, then three times. The inputs stay in a buffer of their
// own, so no graph times an upload. Beside the pair: the work other than the
// products (attention, norms, rotary, element-wise) as a fraction of the
// products' time, the products' fraction of the F32 FMA peak (CPU time, as
// bench_tensor_matmul) and this run's peak and read bandwidth beside it, the
// longest node, and the pair against the anchor figures of
// stable-diffusion.cpp (Q8_0, 4 threads). The anchors were measured on the
// 8-core Zen 5 machine type (AVX-512 BF16 and VNNI), 4 threads pinned to
// cores 4-7, random weights of the real shapes, with stable-diffusion.cpp at
// commit 487de75 (the last that builds on ggml 0.23.0) built with this
// project's ggml configuration (CPU variant zen4, llamafile on, no OpenMP):
// 2.09-2.29 s a pair at 512² (2.19 s taken) and 10.9 s at 1024². On another
// machine the ratio says little; the shares of the peak and the bandwidth
// printed beside it say how far this machine is from that one.
// BM_FluxAttention holds the attention forms against each other at real
// shapes, in interleaved rounds: flash attention over F32 keys and values
// (the model's), over F16 ones, and a product plus softmax.
//
//   bench_flux_block [--benchmark_filter=...]
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <unistd.h>

#include "fma_peak.h"
#include "bench_threads.h"
#include "machine_load.h"
#include "read_bandwidth.h"
#include "vx/image_flux/model.h"
#include "vx/tensor/cpu.h"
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

// Tensors of random values in a CPU buffer of their own, made once: graphs
// read them as they read weights, with nothing to upload.
class Resident {
public:
    explicit Resident(const std::vector<std::vector<int64_t>>& shapes) {
        ctx_ = ggml_init({(shapes.size() + 1) * ggml_tensor_overhead(), nullptr, true});
        for (const auto& ne : shapes) tensors_.push_back(ggml_new_tensor(ctx_, GGML_TYPE_F32, int(ne.size()), ne.data()));
        auto buft = vx::tensor::cpu_buffer_type();
        if (!buft) throw std::runtime_error(buft.error());
        buffer_ = ggml_backend_alloc_ctx_tensors_from_buft(ctx_, *buft);
        if (!buffer_) throw std::runtime_error("cannot allocate the benchmark's inputs");
        for (ggml_tensor* t : tensors_) {
            const auto v = values(ggml_nelements(t), 1.0f);
            ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
        }
    }
    ~Resident() {
        ggml_backend_buffer_free(buffer_);
        ggml_free(ctx_);
    }
    Resident(const Resident&) = delete;
    Resident& operator=(const Resident&) = delete;
    ggml_tensor* operator[](size_t i) const { return tensors_[i]; }

private:
    ggml_context* ctx_ = nullptr;
    ggml_backend_buffer* buffer_ = nullptr;
    std::vector<ggml_tensor*> tensors_;
};

struct Timing {
    double wall = 0, cpu = 0, longest = 0;
};

template <class Build>
Timing run(Runner& r, Build&& build) {
    Graph g(r.graph_params());
    auto out = build(g);
    if (!out) throw std::runtime_error(out.error());
    for (ggml_tensor* t : *out) g.output(t);
    const double c0 = vx::bench::cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const auto t0 = Clock::now();
    if (auto ok = r.compute(g, {}); !ok) throw std::runtime_error(ok.error());
    Timing t;
    t.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    t.cpu = vx::bench::cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - c0;
    t.longest = std::chrono::duration<double>(r.longest_node()).count();
    return t;
}

using Outputs = Result<std::vector<ggml_tensor*>>;

Outputs one(Result<ggml_tensor*> t) {
    if (!t) return std::unexpected(t.error());
    return std::vector<ggml_tensor*>{*t};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

Timing median(const std::vector<Timing>& runs) {
    std::vector<double> wall, cpu, longest;
    for (const Timing& t : runs) wall.push_back(t.wall), cpu.push_back(t.cpu), longest.push_back(t.longest);
    return {median(wall), median(cpu), median(longest)};
}

// The products of a block alone over resident inputs of their sizes, each an
// output; their FLOP count goes to `flop`.
struct Products {
    std::vector<std::pair<const LoraLinear*, int64_t>> layers;
    std::unique_ptr<Resident> inputs;
    double flop = 0;

    explicit Products(std::vector<std::pair<const LoraLinear*, int64_t>> l) : layers(std::move(l)) {
        std::vector<std::vector<int64_t>> shapes;
        for (const auto& [layer, n] : layers) {
            shapes.push_back({int64_t(layer->in()), n});
            flop += 2.0 * double(layer->in()) * double(layer->out()) * double(n);
        }
        inputs = std::make_unique<Resident>(shapes);
    }
    Outputs build(Graph& g) const {
        std::vector<ggml_tensor*> out;
        for (size_t i = 0; i < layers.size(); ++i) {
            auto y = quantized_matmul_forward(g, const_cast<ggml_tensor*>(layers[i].first->weight()), (*inputs)[i], Device{});
            if (!y) return std::unexpected(y.error());
            out.push_back(*y);
        }
        return out;
    }
};

HostTensor ids(int64_t image_tokens) {
    HostTensor t{{1, kPromptTokens + image_tokens, 3}, std::vector<float>(size_t(3 * (kPromptTokens + image_tokens)))};
    const int64_t side = int64_t(std::sqrt(double(image_tokens)));
    for (int64_t i = 0; i < image_tokens; ++i) {
        t.values[size_t(3 * (kPromptTokens + i) + 1)] = float(i / side);
        t.values[size_t(3 * (kPromptTokens + i) + 2)] = float(i % side);
    }
    return t;
}

// stable-diffusion.cpp's block pair (Q8_0, 4 threads), as the header says.
double anchor_pair_s(int64_t side) { return side == 512 ? 2.19 : side == 1024 ? 10.9 : 0.0; }

constexpr int kRounds = 3;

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
    const Resident in({{3072, image_tokens, 1}, {3072, kPromptTokens, 1}, {3072, 1}, {3072, L, 1}});
    auto dbl = [&](Graph& g) -> Outputs {
        auto pe = FluxModel::rotary_tables(g, kConfig, pos);
        if (!pe) return std::unexpected(pe.error());
        auto out = model.double_block(g, b.dbl, in[0], in[1], in[2], *pe);
        if (!out) return std::unexpected(out.error());
        return std::vector<ggml_tensor*>{out->first, out->second};
    };
    auto single = [&](Graph& g) -> Outputs {
        auto pe = FluxModel::rotary_tables(g, kConfig, pos);
        if (!pe) return std::unexpected(pe.error());
        return one(model.single_block(g, b.single, in[3], in[2], *pe));
    };
    const auto& im = b.dbl.img;
    const auto& tm = b.dbl.txt;
    const Products dbl_mm({{&im.mod.lin, 1}, {&im.attn.qkv, image_tokens}, {&im.attn.proj, image_tokens},
                           {&im.mlp0, image_tokens}, {&im.mlp2, image_tokens}, {&tm.mod.lin, 1},
                           {&tm.attn.qkv, kPromptTokens}, {&tm.attn.proj, kPromptTokens}, {&tm.mlp0, kPromptTokens},
                           {&tm.mlp2, kPromptTokens}});
    const Products single_mm({{&b.single.modulation.lin, 1}, {&b.single.linear1, L}, {&b.single.linear2, L}});
    auto dbl_products = [&](Graph& g) { return dbl_mm.build(g); };
    auto single_products = [&](Graph& g) { return single_mm.build(g); };

    const double load0 = bench::load_average();
    // Every graph once, untimed.
    run(r, dbl);
    run(r, single);
    run(r, dbl_products);
    run(r, single_products);
    std::vector<Timing> ds, ss, dms, sms;
    for (auto _ : state) {
        ds.push_back(run(r, dbl));
        ss.push_back(run(r, single));
        dms.push_back(run(r, dbl_products));
        sms.push_back(run(r, single_products));
        state.SetIterationTime(ds.back().wall + ss.back().wall);
    }
    const Timing d = median(ds), s = median(ss), dm = median(dms), sm = median(sms);
    const double depth = double(kConfig.depth), depth_single = double(kConfig.depth_single_blocks);
    const double pair = d.wall + s.wall, step = depth * d.wall + depth_single * s.wall;
    const double mm = depth * dm.wall + depth_single * sm.wall;
    const double mm_cpu = depth * dm.cpu + depth_single * sm.cpu;
    const double mm_flop = depth * dbl_mm.flop + depth_single * single_mm.flop;
    const double cpu_rate = mm_flop / (mm_cpu / threads);
    state.SetLabel(fmt::format("{} {}x{}", type_text(type), side, side));
    state.counters["pair_s"] = pair;
    state.counters["step_s"] = step;
    state.counters["double_s"] = d.wall;
    state.counters["single_s"] = s.wall;
    state.counters["other_over_matmul"] = (step - mm) / mm;
    state.counters["matmul_GFLOP/s"] = mm_flop / mm / 1e9;
    state.counters["fma_peak256_GFLOP/s"] = vx::bench::fma_peak(threads, false) / 1e9;
    state.counters["matmul_of_peak256"] = cpu_rate / vx::bench::fma_peak(threads, false);
    if (vx::bench::cpu_has_avx512()) {
        state.counters["fma_peak512_GFLOP/s"] = vx::bench::fma_peak(threads, true) / 1e9;
        state.counters["matmul_of_peak512"] = cpu_rate / vx::bench::fma_peak(threads, true);
    }
    state.counters["read_GB/s"] = vx::bench::read_bandwidth(threads) / 1e9;
    state.counters["longest_node_ms"] = 1e3 * std::max(d.longest, s.longest);
    if (type == GGML_TYPE_Q8_0 && threads == 4 && anchor_pair_s(side) > 0)
        state.counters["over_sdcpp_anchor"] = pair / anchor_pair_s(side);
    state.counters["load"] = 0.5 * (load0 + bench::load_average());
    fmt::print("flux step {:.1f} s (pair {:.2f} s), image {}x{}, threads {}, prompt tokens {}, weights {}\n", step,
               pair, side, side, threads, kPromptTokens, type_text(type));
}
BENCHMARK(BM_FluxStep)
    ->ArgsProduct({{0, 1}, {512, 1024}, vx::bench::thread_counts()})
    ->ArgNames({"bf16", "side", "threads"})
    ->UseManualTime()
    ->Iterations(kRounds)
    ->Unit(benchmark::kSecond);

// The attention of one block at real shapes (24 heads of 128 over the
// picture's and the prompt's tokens), after the rotary step, in the forms
// ggml offers: queries in row blocks of about the graph's longest node, as
// the model splits them. Rounds alternate the forms; medians of each.
namespace {

enum class Form { FlashF32, FlashF16, ProductSoftmax };

Outputs attention_form(Graph& g, Form form, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v) {
    const int64_t D = q->ne[0], H = q->ne[1], L = q->ne[2];
    const float scale = 1.0f / std::sqrt(float(D));
    auto qp = g.permute(q, 0, 2, 1, 3);  // [D, L, H]
    auto kp = g.permute(k, 0, 2, 1, 3);
    auto vp = g.permute(v, 0, 2, 1, 3);
    if (!qp || !kp || !vp) return std::unexpected(std::string("permute"));
    ggml_tensor *keys = *kp, *vals = *vp, *queries = *qp;
    if (form == Form::FlashF16) {
        auto k16 = g.cast(keys, GGML_TYPE_F16), v16 = g.cast(vals, GGML_TYPE_F16);
        if (!k16 || !v16) return std::unexpected(std::string("cast"));
        keys = *k16, vals = *v16;
    } else if (form == Form::ProductSoftmax) {
        // The values transposed, [L, D, H], for the second product.
        auto vt = g.permute(v, 1, 2, 0, 3);
        if (!vt) return std::unexpected(vt.error());
        auto vc = g.cont(*vt);
        if (!vc) return std::unexpected(vc.error());
        vals = *vc;
    }
    const double flops = 4.0 * double(L) * double(L) * double(D) * double(H);
    const double limit = g.params().node_flop_limit();
    const int64_t blocks = limit > 0 ? std::clamp<int64_t>(int64_t(std::ceil(flops / limit)), 1, L) : 1;
    const int64_t rows = (L + blocks - 1) / blocks;
    std::vector<ggml_tensor*> parts;
    for (int64_t l0 = 0; l0 < L; l0 += rows) {
        const int64_t n = std::min(rows, L - l0);
        auto qb = g.view(queries, {D, n, H}, {queries->nb[1], queries->nb[2]}, size_t(l0) * queries->nb[1]);
        if (!qb) return std::unexpected(qb.error());
        Result<ggml_tensor*> o = std::unexpected(std::string());
        if (form == Form::ProductSoftmax) {
            auto qc = g.cont(*qb);  // the tiled product takes contiguous activations only
            if (!qc) return std::unexpected(qc.error());
            auto s = g.mul_mat(keys, *qc);  // [L, n, H]
            if (!s) return std::unexpected(s.error());
            auto p = g.soft_max_ext(*s, nullptr, scale, 0.0f);
            if (!p) return std::unexpected(p.error());
            o = g.mul_mat(vals, *p);  // [D, n, H]
        } else {
            o = g.flash_attn_ext(*qb, keys, vals, nullptr, scale);  // [D, H, n]
        }
        if (!o) return std::unexpected(o.error());
        parts.push_back(*o);
    }
    return parts;
}

}  // namespace

static void BM_FluxAttention(benchmark::State& state) {
    const int64_t side = state.range(0), L = kPromptTokens + (side / 16) * (side / 16);
    const int threads = int(state.range(1));
    auto runner = Runner::create({.n_threads = threads});
    if (!runner) return state.SkipWithError(runner.error().c_str());
    Runner& r = **runner;
    const Resident in({{128, 24, L, 1}, {128, 24, L, 1}, {128, 24, L, 1}});
    const Form forms[] = {Form::FlashF32, Form::FlashF16, Form::ProductSoftmax};
    auto graph = [&](Form f) { return [&, f](Graph& g) { return attention_form(g, f, in[0], in[1], in[2]); }; };
    const double load0 = bench::load_average();
    for (Form f : forms) run(r, graph(f));  // warm
    std::vector<double> times[3];
    for (auto _ : state) {
        for (size_t i = 0; i < 3; ++i) times[i].push_back(run(r, graph(forms[i])).wall);
        state.SetIterationTime(times[0].back());
    }
    const double f32 = median(times[0]), f16 = median(times[1]), product = median(times[2]);
    const double flop = 4.0 * double(L) * double(L) * 128.0 * 24.0;
    state.SetLabel(fmt::format("{}x{}", side, side));
    state.counters["flash_f32_ms"] = 1e3 * f32;
    state.counters["flash_f16_ms"] = 1e3 * f16;
    state.counters["product_softmax_ms"] = 1e3 * product;
    state.counters["f16_over_f32"] = f16 / f32;
    state.counters["product_over_f32"] = product / f32;
    state.counters["f32_GFLOP/s"] = flop / f32 / 1e9;
    state.counters["fma_peak256_GFLOP/s"] = vx::bench::fma_peak(threads, false) / 1e9;
    if (vx::bench::cpu_has_avx512()) state.counters["fma_peak512_GFLOP/s"] = vx::bench::fma_peak(threads, true) / 1e9;
    state.counters["read_GB/s"] = vx::bench::read_bandwidth(threads) / 1e9;
    state.counters["load"] = 0.5 * (load0 + bench::load_average());
}
BENCHMARK(BM_FluxAttention)
    ->ArgsProduct({{512, 1024}, vx::bench::thread_counts()})
    ->ArgNames({"side", "threads"})
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    auto cpu = vx::tensor::cpu_backend();
    if (!cpu) {
        fmt::print(stderr, "{}\n", cpu.error());
        return 1;
    }
    fmt::print("ggml CPU variant: {} ({})\n", (*cpu)->variant, (*cpu)->module.string());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(fs::temp_directory_path() / fmt::format("vx_bench_flux_{}", getpid()));
}
