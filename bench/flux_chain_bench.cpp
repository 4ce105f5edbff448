// A four-node FLUX chain (text encode, empty latent, sample, decode) as one
// flow_run on the stand-in flux worker, against the same four jobs sent
// straight to one stand-in process over a pipe (start, four jobs, shutdown).
// Counters: the wall-time ratio and the milliseconds the run adds per node
// (queue, run files, events, session); aim under 2 ms per node. A run of one
// preview node gives the fixed cost of a run beside it.
#include "vx/dispatch/dispatch.h"
#include "vx/dispatch/invoke.h"
#include "vx/flow/workers/run_context.h"
#include "vx/kernel/kernel.h"
#include "vx/models/manifest.h"
#include "vx/models/readiness.h"
#include "vx/paths.h"
#include "vx/process.h"
#include "vx/standin/standin_testing.h"
#include "vx/testing/test_home.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace fs = std::filesystem;
using namespace vx::app;
using Clock = std::chrono::steady_clock;

namespace {

// The prompt, the 64 × 64 size, seed 7 and the 4 steps are written again in bare_chain_once;
// change both together, or the two times no longer measure the same work.
constexpr std::string_view kGraph = R"({"nodes":[
    {"id":"enc","type":"cond:cond.text_encode","params":{"prompt":"a lighthouse"}},
    {"id":"noise","type":"latent:latent.empty","params":{"width":64,"height":64,"seed":7}},
    {"id":"sample","type":"latent:latent.sample","params":{"steps":4}},
    {"id":"dec","type":"latent:latent.decode","params":{}}],
  "edges":[
    {"from":"enc","from_port":"conditioning","to":"sample","to_port":"conditioning"},
    {"from":"noise","from_port":"latent","to":"sample","to_port":"latent"},
    {"from":"sample","from_port":"latent","to":"dec","to_port":"latent"}]})";

// The chain's models as sparse files of their sizes, so the run's model
// check passes.
void place_models() {
    auto catalog = vx::models::parse_model_catalog(vx::models::builtin_manifest_text());
    if (!catalog) std::abort();
    // Each id must be one the built-in manifest lists, since the files of the found model are used
    // directly.
    for (auto id : {"flux-text-encoders", "flux-tokenizers", "flux-dev-gguf", "flux-vae"})
        for (const auto& f : vx::models::find_model(catalog->models, id)->files) {
            const fs::path p = vx::models::model_target_path(vx::models::models_dir(), f.target);
            fs::create_directories(p.parent_path());
            const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            // ftruncate sets the length without writing data, so even a very large weight file
            // takes next to no disk space and reads as zeros.
            if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(f.bytes)) != 0) std::abort();
            ::close(fd);
        }
}

double flow_run_once(int k) {
    // Parsed once, on the first call and before the clock starts, so reading the graph text is not
    // part of a measured time.
    static const vx::Json graph = vx::json::parse(kGraph).value();
    const auto t0 = Clock::now();
    // k gives each run its own execution id (bench-0, bench-1, ...), as the iterations share one
    // home and one dispatcher.
    auto outcome = invoke("flow_run", {{"graph", graph}, {"executionId", "bench-" + std::to_string(k)}});
    // A run that ends in another status is as fatal as an error: its time would distort the
    // average.
    if (!outcome || (*outcome)["status"] != "succeeded") {
        std::fprintf(stderr, "%s\n", outcome ? outcome->dump().c_str() : outcome.error().c_str());
        std::abort();
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Picks the string a reply holds under "output" and the given port, for the caller to put into a
// later job. A reply that is not JSON ends the benchmark.
std::string port_path(const std::string& reply, const char* port) {
    auto v = vx::json::parse(reply);
    if (!v) std::abort();
    return (*v)["output"][port].get<std::string>();
}

double bare_chain_once(const fs::path& exe, const fs::path& out_dir) {
    const auto t0 = Clock::now();
    vx::ProcessOptions o;
    o.argv = {exe.string()};
    o.stdin_mode = vx::StdinMode::Pipe;
    o.stdout_to = vx::Output::pipe();
    // Nobody reads stderr here; as a pipe it could fill up and stall the worker.
    o.stderr_to = vx::Output::null();
    o.extra_env = {"VEXLUME_OUTPUT_DIR=" + out_dir.string()};
    auto p = vx::Process::start(std::move(o));
    if (!p) std::abort();
    // Strict turns: one job line out, then one reply line back before the next job. Each write and
    // each read has its own 10 second limit, so a hung worker ends the benchmark instead of
    // blocking it.
    auto ask = [&](const vx::Json& job) {
        if (!p->write_line(vx::json::write(job), vx::deadline_after(std::chrono::seconds(10)))) std::abort();
        auto reply = p->read_line(vx::deadline_after(std::chrono::seconds(10)));
        if (!reply) std::abort();
        return *reply;
    };
    // The order follows the data: op_sample takes both c and l, and op_decode takes the latent s
    // it returns.
    const std::string c = port_path(ask({{"model", "flux"}, {"prompt", "a lighthouse"}, {"cmd", "op_text_encode"}}), "conditioning");
    const std::string l = port_path(
        ask({{"model", "flux"}, {"width", 64}, {"height", 64}, {"seed", 7}, {"cmd", "op_empty_latent"}}), "latent");
    const std::string s = port_path(
        ask({{"model", "flux"}, {"steps", 4}, {"conditioning", c}, {"latent", l}, {"cmd", "op_sample"}}), "latent");
    port_path(ask({{"model", "flux"}, {"latent", s}, {"cmd", "op_decode"}}), "image");
    (void)p->write_line(R"({"cmd":"shutdown"})", vx::deadline_after(std::chrono::seconds(10)));
    (void)p->wait();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

static void BM_FluxChainFlowRunVsPipe(benchmark::State& state) {
    vx::testing::TestHome home;
    vx::paths::testing::reset();
    vx::kernel::Kernel kernel;
    if (!kernel.init()) std::abort();
    restart_dispatcher(kernel);
    const fs::path exe = flow::builtin_worker_exe(home.data_home(), "flux");
    vx::standin::install_role("vexlume-flux-worker", exe);
    place_models();
    const fs::path bare_dir = home.root() / "bare";
    fs::create_directories(bare_dir);

    double flow_ms = 0, bare_ms = 0;
    int k = 0;
    // Both chains run in each iteration, so a slow spell of the machine tends to fall on both
    // sums. The library's own time column covers the two together; the counters hold the split.
    for (auto _ : state) {
        flow_ms += flow_run_once(k++);
        bare_ms += bare_chain_once(exe, bare_dir);
    }
    state.counters["flow_ms"] = flow_ms / k;
    state.counters["pipe_ms"] = bare_ms / k;
    state.counters["ratio"] = flow_ms / bare_ms;
    // Totals become a mean per run, then per node of the four: 600 ms against 440 ms over 20 runs
    // gives 160 / 20 / 4 = 2 ms.
    state.counters["ms_added_per_node"] = (flow_ms - bare_ms) / k / 4;
    // Stopped while the kernel it was started on and the home still exist; both are destroyed when
    // the function returns.
    stop_dispatcher();
    vx::paths::testing::reset();
}
BENCHMARK(BM_FluxChainFlowRunVsPipe)->Unit(benchmark::kMillisecond)->Iterations(20);

// The fixed cost of a run without workers (one preview node), beside which
// the chain's extra time per node is read.
static void BM_PreviewOnlyFlowRun(benchmark::State& state) {
    vx::testing::TestHome home;
    vx::paths::testing::reset();
    vx::kernel::Kernel kernel;
    if (!kernel.init()) std::abort();
    restart_dispatcher(kernel);
    // Built before the loop, so its construction is not timed.
    const vx::Json graph = {{"nodes", vx::Json::array({{{"id", "p"}, {"type", "core:preview"}, {"params", {{"value", 1}}}}})},
                            {"edges", vx::Json::array()}};
    int k = 0;
    for (auto _ : state) {
        auto outcome = invoke("flow_run", {{"graph", graph}, {"executionId", "preview-" + std::to_string(k++)}});
        if (!outcome || (*outcome)["status"] != "succeeded") std::abort();
    }
    stop_dispatcher();
    vx::paths::testing::reset();
}
BENCHMARK(BM_PreviewOnlyFlowRun)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

BENCHMARK_MAIN();
