// Matrix products of the tensor layer on ggml's CPU backend, against this
// machine's own limits measured in the same program: the F32 FMA peak of a
// register-resident loop (256-bit, and 512-bit where the CPU has it) and the
// read bandwidth of the benchmarks' probe (read_bandwidth.h). Also: the longest node of a
// FLUX-size product once the runner splits it, the runner and checked ops
// against a bare ggml graph, and (on request) mapping a 12 GB GGUF.
// The peak and the fractions of it use CPU time (per thread for the peak,
// the process's divided by the threads for products), so that a loaded
// machine gives comparable figures; "GFLOP/s" is wall time as usual.
//
//   bench_tensor_matmul [--benchmark_filter=...]
//   VEXLUME_BENCH_BIG_GGUF=/path/big.gguf bench_tensor_matmul --benchmark_filter=MapBigGguf
#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>
#include <immintrin.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "fma_peak.h"
#include "bench_threads.h"
#include "read_bandwidth.h"
#include "vx/tensor/cpu.h"
#include "vx/tensor/graph.h"
#include "vx/tensor/runner.h"
#include "vx/tensor/weights.h"

using namespace vx::tensor;
using Clock = std::chrono::steady_clock;

namespace {

// ---- machine limits ------------------------------------------------------------

using vx::bench::cpu_has_avx512;
using vx::bench::cpu_seconds;
using vx::bench::fma_peak;

// ---- weights in memory ---------------------------------------------------------

// A [K, M] weight of `type` with random values (speed does not depend on them):
// one block of rows is quantized and repeated.
struct MemWeight {
    ggml_context* ctx = nullptr;
    ggml_tensor* t = nullptr;
    MemWeight(ggml_type type, int64_t K, int64_t M) {
        ggml_init_params p{ggml_row_size(type, K) * M + 2 * ggml_tensor_overhead() + 4096, nullptr, false};
        ctx = ggml_init(p);
        t = ggml_new_tensor_2d(ctx, type, K, M);
        constexpr int64_t kRows = 64;
        std::vector<float> v(K * kRows);
        uint32_t s = 1;
        for (auto& x : v) x = float((s = s * 1664525u + 1013904223u) >> 8) / float(1 << 24) - 0.5f;
        std::vector<uint8_t> block(ggml_row_size(type, K) * kRows);
        if (type == GGML_TYPE_F32)
            std::memcpy(block.data(), v.data(), block.size());
        else if (type == GGML_TYPE_F16)
            ggml_fp32_to_fp16_row(v.data(), reinterpret_cast<ggml_fp16_t*>(block.data()), K * kRows);
        else if (type == GGML_TYPE_BF16)
            ggml_fp32_to_bf16_row(v.data(), reinterpret_cast<ggml_bf16_t*>(block.data()), K * kRows);
        else
            ggml_quantize_chunk(type, v.data(), block.data(), 0, kRows, K, nullptr);
        auto* dst = static_cast<uint8_t*>(t->data);
        for (int64_t m = 0; m < M; m += kRows)
            std::memcpy(dst + m * t->nb[1], block.data(), std::min<int64_t>(kRows, M - m) * t->nb[1]);
    }
    ~MemWeight() { ggml_free(ctx); }
};

std::vector<float> activations(int64_t n) {
    std::vector<float> x(n);
    for (int64_t i = 0; i < n; ++i) x[i] = float((i * 37) % 101) / 101.0f - 0.5f;
    return x;
}

// One product w·x through the runner; seconds per product. `split` keeps the
// runner's column blocks (otherwise one node), `longest` gets the longest node.
double run_product(ggml_tensor* w, int64_t N, int threads, bool split, double* longest = nullptr,
                   double* cpu = nullptr) {
    GraphParams gp;
    gp.n_threads = threads;
    if (!split) gp.node_seconds = 0;
    Graph g(gp);
    const int64_t K = w->ne[0];
    auto x = g.input_f32(std::vector<int64_t>{K, N}, activations(K * N));
    auto y = g.mul_mat(w, *x);
    g.output(*y);
    static std::map<int, std::unique_ptr<Runner>> runners;
    auto& r = runners[threads];
    if (!r) r = std::move(*Runner::create({.n_threads = threads}));
    const double c0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const auto t0 = Clock::now();
    if (auto ok = r->compute(g, {}); !ok) throw std::runtime_error(ok.error());
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (cpu) *cpu += cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - c0;
    if (longest) *longest = std::chrono::duration<double>(r->longest_node()).count();
    return secs;
}

const ggml_type kTypes[] = {GGML_TYPE_F32, GGML_TYPE_BF16, GGML_TYPE_F16, GGML_TYPE_Q8_0, GGML_TYPE_Q6_K};

}  // namespace

// FLUX linear shapes: K 3072, M 12288, N 3281 (880² image plus text) and 512.
static void BM_FluxLinear(benchmark::State& state) {
    const ggml_type type = kTypes[state.range(0)];
    const int64_t K = 3072, M = 12288, N = state.range(1);
    const int threads = static_cast<int>(state.range(2));
    MemWeight w(type, K, M);
    double secs = 0, cpu = 0;
    for (auto _ : state) {
        const double s = run_product(w.t, N, threads, false, nullptr, &cpu);
        state.SetIterationTime(s);
        secs += s;
    }
    const double flop = 2.0 * K * M * N * double(state.iterations());
    const double cpu_rate = flop / (cpu / threads);  // as if each thread had its own core
    state.SetLabel(type_text(type));
    state.counters["GFLOP/s"] = flop / secs / 1e9;
    state.counters["GFLOP/s_cpu"] = cpu_rate / 1e9;
    state.counters["of_peak256"] = cpu_rate / fma_peak(threads, false);
    if (cpu_has_avx512()) state.counters["of_peak512"] = cpu_rate / fma_peak(threads, true);
}
BENCHMARK(BM_FluxLinear)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {3281, 512}, vx::bench::thread_counts({1})})
    ->ArgNames({"type", "N", "threads"})
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

// Matrix-vector products over a weight above 1 GB, against the read bandwidth.
static void BM_MatVecBandwidth(benchmark::State& state) {
    const ggml_type type = kTypes[state.range(0)];
    const int threads = static_cast<int>(state.range(1));
    const int64_t K = 3072;
    const int64_t M = int64_t((1.1e9 / ggml_row_size(type, K)) / 256 + 1) * 256;
    MemWeight w(type, K, M);
    const double bytes = double(ggml_nbytes(w.t));
    double secs = 0;
    for (auto _ : state) {
        const double s = run_product(w.t, 1, threads, false);
        state.SetIterationTime(s);
        secs += s;
    }
    const double rate = bytes * double(state.iterations()) / secs;
    const double bandwidth = vx::bench::read_bandwidth(threads, size_t(bytes));
    state.SetLabel(type_text(type));
    state.counters["weight_GB"] = bytes / 1e9;
    state.counters["GB/s"] = rate / 1e9;
    state.counters["read_GB/s"] = bandwidth / 1e9;
    state.counters["of_bandwidth"] = rate / bandwidth;
}
BENCHMARK(BM_MatVecBandwidth)
    ->ArgsProduct({{2, 3}, vx::bench::thread_counts({2})})
    ->ArgNames({"type", "threads"})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// FLUX's linear1 of one single block at 880² (M 21504), split by the runner:
// the longest node bounds how long a stop request waits.
static void BM_LongestNodeAt880(benchmark::State& state) {
    const ggml_type type = kTypes[state.range(0)];
    const int threads = static_cast<int>(state.range(1));
    MemWeight w(type, 3072, 21504);
    double longest = 0, secs = 0;
    for (auto _ : state) {
        double l = 0;
        const double s = run_product(w.t, 3281, threads, true, &l);
        state.SetIterationTime(s);
        secs += s;
        longest = std::max(longest, l);
    }
    state.SetLabel(type_text(type));
    state.counters["longest_node_ms"] = longest * 1e3;
    state.counters["GFLOP/s"] = 2.0 * 3072 * 21504 * 3281 * double(state.iterations()) / secs / 1e9;
}
BENCHMARK(BM_LongestNodeAt880)
    ->ArgsProduct({{3, 4}, vx::bench::thread_counts({1})})
    ->ArgNames({"type", "threads"})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The same F16 product through Graph + Runner and through a bare ggml graph
// (built, filled and computed at every iteration, as an engine would) on a
// backend of the same threads; "ratio" = bare time / our time.
static void BM_RunnerAgainstBareGgml(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const int64_t K = 3072, M = 3072, N = 64;
    MemWeight w(GGML_TYPE_F16, K, M);
    const auto xv = activations(K * N);

    const vx::tensor::CpuBackend& cpu = **vx::tensor::cpu_backend();
    ggml_backend_t bare = ggml_backend_dev_init(cpu.device, nullptr);
    ggml_threadpool_params tp = ggml_threadpool_params_default(threads);
    ggml_threadpool* pool = cpu.threadpool_new(&tp);
    cpu.set_threadpool(bare, pool);
    cpu.set_n_threads(bare, threads);
    const ggml_init_params p{K * N * 4 + M * N * 4 + ggml_graph_overhead() + 8 * ggml_tensor_overhead() + 4096, nullptr,
                             false};
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        ggml_context* ctx = ggml_init(p);
        ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, N);
        std::memcpy(x->data, xv.data(), xv.size() * 4);
        ggml_tensor* y = ggml_mul_mat(ctx, w.t, x);
        ggml_cgraph* gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, y);
        ggml_backend_graph_compute(bare, gf);
        ggml_free(ctx);
        theirs += std::chrono::duration<double>(Clock::now() - t0).count();
        ours += run_product(w.t, N, threads, true);
    }
    state.counters["ratio"] = theirs / ours;
    ggml_backend_free(bare);
    cpu.threadpool_free(pool);
}
BENCHMARK(BM_RunnerAgainstBareGgml)->Apply(vx::bench::with_threads<2>)->Iterations(40)->Unit(benchmark::kMillisecond);

// Mapping a 12 GB GGUF of Q8_0 blocks (written once to VEXLUME_BENCH_BIG_GGUF
// when the file is absent; mind the disk): open plus handing out every
// tensor, no copy.
static void BM_MapBigGguf(benchmark::State& state) {
    const char* where = std::getenv("VEXLUME_BENCH_BIG_GGUF");
    if (!where) {
        state.SkipWithError("set VEXLUME_BENCH_BIG_GGUF to a path for the 12 GB file");
        return;
    }
    const std::filesystem::path path(where);
    // 40 MB tensors: 310 of them make 12 GB (VEXLUME_BENCH_BIG_GGUF_GB sets another size).
    const char* gb = std::getenv("VEXLUME_BENCH_BIG_GGUF_GB");
    const int64_t K = 3072, M = 12288;
    const int64_t kTensors = std::max<int64_t>(1, int64_t((gb ? std::atof(gb) : 12.0) * 1e9 / (K * M * 34 / 32)));
    if (!std::filesystem::exists(path)) {
        gguf_context* g = gguf_init_empty();
        ggml_init_params p{(kTensors + 1) * ggml_tensor_overhead(), nullptr, true};
        ggml_context* meta = ggml_init(p);
        for (int64_t i = 0; i < kTensors; ++i) {
            ggml_tensor* t = ggml_new_tensor_2d(meta, GGML_TYPE_Q8_0, K, M);
            ggml_set_name(t, fmt::format("blocks.{}.weight", i).c_str());
            gguf_add_tensor(g, t);
        }
        MemWeight w(GGML_TYPE_Q8_0, K, M);
        const auto tmp = path.string() + ".part";
        std::ofstream out(tmp, std::ios::binary);
        std::vector<char> head(gguf_get_meta_size(g));
        gguf_get_meta_data(g, head.data());
        out.write(head.data(), head.size());
        for (int64_t i = 0; i < kTensors; ++i) {
            out.write(static_cast<const char*>(w.t->data), ggml_nbytes(w.t));
            const size_t pad = (-ggml_nbytes(w.t)) % gguf_get_alignment(g);
            out.write(std::string(pad, '\0').data(), pad);
        }
        out.close();
        std::filesystem::rename(tmp, path);
        gguf_free(g);
        ggml_free(meta);
    }
    for (auto _ : state) {
        auto f = WeightFile::open(path);
        if (!f) {
            state.SkipWithError(f.error().c_str());
            return;
        }
        WeightStore store(*f);
        const auto* base = (*f)->mapping().data();
        for (const auto& e : (*f)->entries()) {
            auto t = store.get(e.shape, e.name);
            if (!t || static_cast<const std::byte*>((*t)->data) < base) {
                state.SkipWithError("a tensor was copied");
                return;
            }
        }
        state.counters["file_GB"] = double((*f)->mapping().size()) / 1e9;
    }
}
BENCHMARK(BM_MapBigGguf)->Iterations(3)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    auto cpu = vx::tensor::cpu_backend();
    if (!cpu) {
        fmt::print(stderr, "{}\n", cpu.error());
        return 1;
    }
    fmt::print("ggml CPU variant: {} ({})\n", (*cpu)->variant, (*cpu)->module.string());
    fmt::print("F32 FMA peak per CPU second, 1 thread: 256-bit {:.1f} GFLOP/s", fma_peak(1, false) / 1e9);
    if (cpu_has_avx512()) fmt::print(", 512-bit {:.1f} GFLOP/s", fma_peak(1, true) / 1e9);
    fmt::print("; 8 threads: 256-bit {:.1f}", fma_peak(8, false) / 1e9);
    if (cpu_has_avx512()) fmt::print(", 512-bit {:.1f}", fma_peak(8, true) / 1e9);
    fmt::print(" GFLOP/s\n");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
