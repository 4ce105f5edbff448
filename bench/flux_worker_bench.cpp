// The FLUX worker's sampling against the engine called in this process on the
// same weights (the tiny models folder of the engine tests; the real
// transformer does not fit this machine): both sample the same conditioning
// and noise with the model already loaded, the worker through its job line,
// tensor files and reply. Counters: milliseconds per sampling step, and on
// the worker's row its ratio to the in-process row (aim: at most 1.05).
#include "vx/image_flux/loops.h"
#include "vx/image_flux/model.h"
#include "vx/image_flux/sampling.h"
#include "vx/image_generate/geometry.h"
#include "vx/image_generate/text.h"
#include "vx/image_generate/text_to_image.h"
#include "vx/json.h"
#include "vx/plugins/image/paths.h"
#include "vx/plugins/image/schedule.h"
#include "vx/process.h"
#include "vx/testing/test_home.h"

#include "bench_threads.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

namespace fs = std::filesystem;
namespace img = vx::plugins::image;
namespace flux = vx::plugins::image::flux;
using Clock = std::chrono::steady_clock;

namespace {

const fs::path kModels = fs::path(VX_TINY_MODELS) / "models";
constexpr uint32_t kSteps = 8;
// both sides on the same threads: two, or the engines' count where it is one
const int kThreads = int(vx::bench::thread_counts({2}).back());
double in_process_ms_per_step = 0;

void BM_InProcessSample(benchmark::State& state) {
    const auto side = static_cast<uint32_t>(state.range(0));
    auto runner = vx::tensor::Runner::create({.n_threads = kThreads});
    auto file = vx::tensor::WeightFile::open(img::flux_model_path(kModels));
    if (!runner || !file) std::abort();
    auto model = flux::FluxModel::load(img::generate::flux_geometry(img::generate::flux_schnell_config(), **file),
                                       vx::tensor::WeightStore(*file));
    auto t5 = img::generate::encode_t5(kModels, "a lighthouse", **runner, {});
    auto clip = img::generate::encode_clip(kModels, "a lighthouse", **runner, {});
    if (!model || !t5 || !clip) std::abort();
    vx::tensor::Generator rng(7);
    const flux::HostTensor noise = flux::noise(rng, side, side);
    const std::vector<double> times = img::flux_schedule(kModels, kSteps, side, side);
    double total = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto s = flux::sampling_state(*t5, *clip, noise);
        if (!s) std::abort();
        auto out = flux::denoise_unguided(flux::flux_call(*model, **runner, *s, nullptr, {}), s->img, times);
        auto latent = out ? flux::unpack(*out, side, side) : std::unexpected(out.error());
        if (!latent) std::abort();
        benchmark::DoNotOptimize(latent->values.data());
        total += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }
    in_process_ms_per_step = total / double(state.iterations()) / kSteps;
    state.counters["ms_per_step"] = in_process_ms_per_step;
}

vx::Json ask(vx::Process& p, const vx::Json& job) {
    if (!p.write_line(vx::json::write(job))) std::abort();
    auto line = p.read_line();
    auto reply = line ? vx::json::parse(*line) : std::unexpected(vx::json::ParseError{});
    if (!reply || !reply->contains("output")) std::abort();
    return (*reply)["output"];
}

void BM_WorkerSample(benchmark::State& state) {
    const auto side = static_cast<int>(state.range(0));
    vx::testing::TestHome home;
    vx::ProcessOptions options;
    options.argv = {VX_FLUX_WORKER_EXE};
    options.extra_env = {"VEXLUME_THREADS=" + std::to_string(kThreads), "VEXLUME_MODELS_DIR=" + kModels.string(),
                         "VEXLUME_OUTPUT_DIR=" + (home.root() / "out").string()};
    options.stdin_mode = vx::StdinMode::Pipe;
    options.stderr_to = vx::Output::null();
    auto p = vx::Process::start(std::move(options));
    if (!p) std::abort();
    const vx::Json cond = ask(*p, {{"cmd", "op_text_encode"}, {"prompt", "a lighthouse"}})["conditioning"];
    const vx::Json latent = ask(*p, {{"cmd", "op_empty_latent"}, {"width", side}, {"height", side}, {"seed", 7}})["latent"];
    const vx::Json job = {{"cmd", "op_sample"}, {"conditioning", cond}, {"latent", latent}, {"steps", kSteps}};
    ask(*p, job);  // the model is opened by the first sample
    double total = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(ask(*p, job));
        total += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }
    const double per_step = total / double(state.iterations()) / kSteps;
    state.counters["ms_per_step"] = per_step;
    if (in_process_ms_per_step > 0) state.counters["ratio"] = per_step / in_process_ms_per_step;
    (void)p->write_line(R"({"cmd":"shutdown"})");
    (void)p->wait();
}

}  // namespace

// Each worker row right after the in-process row of the same size.
BENCHMARK(BM_InProcessSample)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WorkerSample)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InProcessSample)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WorkerSample)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
