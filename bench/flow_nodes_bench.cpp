// Node operations against their bare work: a plugin node through a warm
// worker session (dispatch, job, run_worker_task, reply mapping) beside a
// bare JSON-line round trip to the same stand-in over a pipe (aim: under
// 1 ms added per job), and a radius-16 dilate of a 2048² mask through the
// node beside the bare ffmpeg command (aim: within 10%).
#include "vx/ffmpeg/ffmpeg_exe.h"
#include "vx/flow/nodes/mask.h"
#include "vx/flow/nodes/pixels.h"
#include "vx/flow/nodes/register_nodes.h"
#include "vx/flow/workers/node_dispatch.h"
#include "vx/flow/workers/worker_session.h"
#include "vx/process.h"
#include "vx/standin/standin_testing.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;
using namespace vx::app::flow;

namespace {

struct Home {
    fs::path dir;
    std::string mask;
    Home() {
        // mkdtemp replaces the X's in place, so the template must be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/vx-bench-nodes-XXXXXX";
        dir = ::mkdtemp(tmpl);
        ::setenv("VEXLUME_STANDIN_DIR", (dir / "standin").c_str(), 1);
        pixels::Image m;
        m.width = m.height = 2048;
        m.channels = 1;
        m.data.assign(2048u * 2048u, 0);
        // A white rectangle 600 wide and 800 high on black, one byte per pixel. It spans x 700 to
        // 1299 and y 600 to 1399, so growing it by 16 (x 684 to 1315) stays clear of the picture's
        // border.
        for (int y = 600; y < 1400; ++y)
            for (int x = 700; x < 1300; ++x) m.data[static_cast<std::size_t>(y) * 2048 + x] = 255;
        mask = (dir / "mask.png").string();
        if (!pixels::write_png(mask, m)) std::abort();
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // runs at program exit.
    ~Home() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // Every call builds a separate context with its own services, GPU gate and worker table, but
    // all of them share the one directory. The key "echo" has to match the worker name given to
    // type_of.
    std::shared_ptr<RunContext> run() const {
        auto r = std::make_shared<RunContext>();
        r->data_home = dir;
        r->run_dir = dir / "run";
        r->services = std::make_shared<vx::app::ServiceDir>();
        r->gpu = std::make_shared<vx::app::GpuGate>();
        r->workers["echo"] = WorkerSpec{vx::standin::role_exe("vexlume-plugin-standin"), {}, {}};
        return r;
    }
};
// Built on the first call and then shared by all benchmarks. Each benchmark calls it before its
// timing loop, so writing the mask is never timed.
Home& home() {
    static Home h;
    return h;
}

vx::records::NodeType type_of(std::string worker, std::string capability) {
    vx::records::NodeType t;
    t.key = worker + ":" + capability;
    t.worker = std::move(worker);
    t.capability = std::move(capability);
    return t;
}

}  // namespace

static void BM_PluginNodeWarmSession(benchmark::State& state) {
    auto run = home().run();
    const auto type = type_of("echo", "job");
    const vx::Json args = {{"text", "hello"}, {"strength", 0.5}};
    vx::exec::NodeContext ctx;
    // A failure here aborts, since the loop would otherwise measure a cold start or nothing at
    // all.
    if (!make_node_dispatch(*run, type, args, ctx)) std::abort();  // warm the session
    for (auto _ : state) {
        auto out = make_node_dispatch(*run, type, args, ctx);
        if (!out) state.SkipWithError(out.error().c_str());
        benchmark::DoNotOptimize(out);
    }
    // Runs after the loop so that ending the session stays out of the time per job.
    drain_sessions(*run);
}
BENCHMARK(BM_PluginNodeWarmSession)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same job line (with the "out" the node would add) written and its reply read back.
static void BM_PluginBareRoundTrip(benchmark::State& state) {
    vx::ProcessOptions o;
    o.argv = {vx::standin::role_exe("vexlume-plugin-standin").string()};
    o.stdin_mode = vx::StdinMode::Pipe;
    o.stdout_to = vx::Output::pipe();
    // Kept apart from stdout, where a stray diagnostic line would be read as a reply.
    o.stderr_to = vx::Output::file(home().dir / "bare.log");
    o.cwd = home().dir;
    auto p = vx::Process::start(std::move(o));
    if (!p) std::abort();
    const std::string line =
        vx::json::write(vx::Json{{"text", "hello"},
                                 {"strength", 0.5},
                                 {"cmd", "job"},
                                 {"out", (home().dir / "run" / "artifacts" / "echo_0000bare.bin").string()}});
    // The job line names an output path in this directory, so it must exist before the first line
    // is sent.
    fs::create_directories(home().dir / "run" / "artifacts");
    for (auto _ : state) {
        if (!p->write_line(line, vx::deadline_after(std::chrono::seconds(10)))) std::abort();
        auto reply = p->read_line(vx::deadline_after(std::chrono::seconds(10)));
        if (!reply) std::abort();
        benchmark::DoNotOptimize(vx::json::parse(*reply));
    }
    // Closing the pipe signals end of input, and must come before the wait: a child still reading
    // its stdin would not exit.
    p->close_stdin();
    (void)p->wait();
}
BENCHMARK(BM_PluginBareRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

static void BM_DilateNode(benchmark::State& state) {
    // Done before the first dispatch and outside the loop, so registration is not timed.
    register_node_families();
    auto run = home().run();
    const auto type = type_of("mask", "mask.dilate");
    const vx::Json args = {{"mask", home().mask}, {"radius", 16}};
    for (auto _ : state) {
        auto out = make_node_dispatch(*run, type, args, {});
        if (!out) state.SkipWithError(out.error().c_str());
    }
}
BENCHMARK(BM_DilateNode)->Unit(benchmark::kMillisecond)->UseRealTime();

// Uses the same mask and radius as the node benchmark, so the difference between the two is what
// the node adds. Each pass overwrites the same bare.png; without -y, ffmpeg would refuse the
// existing file from the second pass on.
static void BM_DilateBareFfmpeg(benchmark::State& state) {
    const std::string out = (home().dir / "bare.png").string();
    for (auto _ : state) {
        vx::ProcessOptions o;
        o.argv = {vx::app::ffmpeg::ffmpeg_command(), "-nostdin", "-y", "-i", home().mask, "-vf",
                  mask::morphology_filter(true, 16), "-frames:v", "1", out};
        o.stdout_to = vx::Output::null();
        o.stderr_to = vx::Output::null();
        auto p = vx::Process::start(std::move(o));
        // Waiting inside the loop puts the child's whole life, from start to exit, into the timing
        // and keeps two children from overlapping.
        if (!p || !p->wait().value_or(vx::ExitStatus{}).success()) state.SkipWithError("ffmpeg failed");
    }
}
// The filter runs in a child process, whose CPU time this process's own clock would miss, hence
// real time.
BENCHMARK(BM_DilateBareFfmpeg)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
