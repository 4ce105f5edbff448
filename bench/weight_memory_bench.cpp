// Memory of the speech engine's models at their real sizes, loaded from BF16
// files of random values as the engine loads them (matrices widened to F32):
// the process's resident memory right after loading and after one run (the
// Qwen2 prefill of 64 rows; the flow encoder over 100 tokens), and its peak
// over both, each less what was resident before the load, beside the file's
// size and the widened weights' size. Once a tensor is widened its file pages
// are given back, so peak and steady memory stay near the widened size.
//
//   bench_weight_memory [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <ggml.h>

#include "speech_model_tensors.h"

namespace cv = vx::plugins::cosyvoice;
namespace vt = vx::tensor;
namespace fs = std::filesystem;

namespace {

using Tensors = vx::bench::TensorList;
using vx::bench::flow_tensors;
using vx::bench::qwen2_tensors;

// VmRSS or VmHWM of this process in MiB.
double status_mib(std::string_view key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key)) return std::stod(line.substr(key.size() + 1)) / 1024.0;
    return 0;
}

// From here on VmHWM counts from the present resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

size_t elements(const vt::Shape& shape) {
    size_t n = 1;
    for (int64_t d : shape) n *= size_t(d);
    return n;
}

// A safetensors file of BF16 tensors with small random values; its size in bytes.
size_t write_bf16(const fs::path& path, const Tensors& tensors) {
    std::ofstream out(path, std::ios::binary);
    const size_t offset = vx::bench::write_safetensors_header(out, tensors, "BF16", 2);
    std::vector<uint16_t> chunk(1 << 20);
    uint32_t s = 12345;
    for (auto& v : chunk) {
        const float f = (float((s = s * 1664525u + 1013904223u) >> 8) / float(1 << 24) - 0.5f) * 0.05f;
        v = ggml_fp32_to_bf16(f).bits;
    }
    for (size_t left = offset; left > 0;) {
        const size_t n = std::min(left, chunk.size() * 2);
        out.write(reinterpret_cast<const char*>(chunk.data()), std::streamsize(n));
        left -= n;
    }
    return static_cast<size_t>(out.tellp());
}

size_t f32_bytes(const Tensors& tensors) {
    size_t n = 0;
    for (const auto& t : tensors) n += 4 * elements(t.second);
    return n;
}

struct TempDir {
    fs::path dir = fs::temp_directory_path() / fmt::format("vx-memory-bench-{}", getpid());
    TempDir() { fs::create_directories(dir); }
    ~TempDir() { fs::remove_all(dir); }
};

std::unique_ptr<vt::Runner> runner() { return std::move(*vt::Runner::create({.n_threads = 4})); }

template <class T>
T check(vt::Result<T> r) {
    if (!r) throw std::runtime_error(r.error());
    return std::move(*r);
}

// Loads with `load`, runs `run` on what it gave, and reports the figures.
template <class Load, class Run>
void measure(benchmark::State& state, const Tensors& tensors, Load load, Run run) {
    TempDir tmp;
    const fs::path file = tmp.dir / "weights.safetensors";
    const size_t file_bytes = write_bf16(file, tensors);
    for (auto _ : state) {
        const double before = status_mib("VmRSS:");
        reset_peak();
        auto model = load(file);
        const double loaded = status_mib("VmRSS:") - before;
        run(model);
        state.counters["loaded_mib"] = loaded;
        state.counters["steady_mib"] = status_mib("VmRSS:") - before;
        state.counters["peak_mib"] = status_mib("VmHWM:") - before;
    }
    state.counters["file_mib"] = double(file_bytes) / (1 << 20);
    state.counters["f32_mib"] = double(f32_bytes(tensors)) / (1 << 20);
}

}  // namespace

static void BM_Qwen2Memory(benchmark::State& state) {
    measure(
        state, qwen2_tensors({}), [](const fs::path& f) { return check(cv::load_qwen2(f)); },
        [](const cv::Qwen2Model& m) {
            auto r = runner();
            cv::HostTensor rows{{1, 64, int64_t(m.config.hidden_size)}, std::vector<float>(64 * m.config.hidden_size, 0.01f)};
            std::optional<cv::KvCache> cache;
            check(cv::qwen2_forward(m, *r, rows, cache, 128));
        });
}
BENCHMARK(BM_Qwen2Memory)->Unit(benchmark::kSecond)->Iterations(1);

static void BM_FlowModelMemory(benchmark::State& state) {
    measure(
        state, flow_tensors({}), [](const fs::path& f) { return check(cv::load_flow_model(f)); },
        [](const cv::FlowModel& m) {
            auto r = runner();
            std::vector<uint32_t> ids(100);
            for (size_t i = 0; i < ids.size(); ++i) ids[i] = uint32_t(i * 37 % 6561);
            check(cv::flow_encode(m, *r, check(cv::embed_flow_tokens(m, *r, ids)), {}));
        });
}
BENCHMARK(BM_FlowModelMemory)->Unit(benchmark::kSecond)->Iterations(1);

BENCHMARK_MAIN();
