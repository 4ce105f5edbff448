// The lip-sync card's one-shot run against a bare spawn and wait of the same
// stand-in command line: the card's frame (log file, pid tracking, progress
// from the log, exit seen as an event) should add under 5 ms a run. The
// stand-in is told to exit 0 at once, so the figures are the frame's, not
// the stand-in's video encoding.
#include "vx/flow/nodes/face_ops.h"
#include "vx/flow/workers/worker_io.h"
#include "vx/process.h"
#include "vx/standin/standin_testing.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;
using namespace vx::app::flow;

namespace {

struct Home {
    fs::path dir;
    Home() {
        char tmpl[] = "/tmp/vx-bench-lipsync-XXXXXX";
        dir = ::mkdtemp(tmpl);
        ::setenv("VEXLUME_STANDIN_DIR", (dir / "standin").c_str(), 1);
        vx::standin::write_control({{"vexlume-musetalk-worker", {{"run", {{"fail", "exit:0"}}}}}});
        for (auto name : {"v.mp4", "a.wav"}) std::fclose(std::fopen((dir / name).c_str(), "w"));
    }
    ~Home() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::vector<std::string> argv() const {
        std::vector<std::string> a = {vx::standin::role_exe("vexlume-musetalk-worker").string()};
        auto tail = face_ops::lipsync_args("musetalk", vx::Json::object(), (dir / "v.mp4").string(),
                                           (dir / "a.wav").string(), (dir / "out.mp4").string(), (dir / "work").string());
        a.insert(a.end(), tail.begin(), tail.end());
        return a;
    }
};
Home& home() {
    static Home h;
    return h;
}

}  // namespace

bool bare_run() {
    vx::ProcessOptions o;
    o.argv = home().argv();
    o.cwd = home().dir;
    o.stdout_to = vx::Output::null();
    o.stderr_to = vx::Output::null();
    auto p = vx::Process::start(std::move(o));
    return p && p->wait().value_or(vx::ExitStatus{}).success();
}

// Card and bare runs alternate, so a loaded machine slows both alike; the
// counters give each one's mean, the difference and the ratio.
static void BM_LipsyncCardAgainstBare(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    auto run = std::make_shared<RunContext>();
    run->data_home = home().dir;
    run->run_dir = home().dir / "run";
    vx::exec::NodeContext ctx;
    Clock::duration card{}, bare{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (!bare_run()) state.SkipWithError("stand-in failed");
        auto t1 = Clock::now();
        vx::ProcessOptions o;
        o.argv = home().argv();
        o.cwd = home().dir;
        auto r = run_oneshot_process(*run, "musetalk", o, ctx);
        if (!r) state.SkipWithError(r.error().c_str());
        card += Clock::now() - t1;
        bare += t1 - t0;
    }
    const double n = static_cast<double>(state.iterations());
    const double card_ms = std::chrono::duration<double, std::milli>(card).count() / n;
    const double bare_ms = std::chrono::duration<double, std::milli>(bare).count() / n;
    state.counters["card_ms"] = card_ms;
    state.counters["bare_ms"] = bare_ms;
    state.counters["added_ms"] = card_ms - bare_ms;
    state.counters["ratio"] = card_ms / bare_ms;
}
BENCHMARK(BM_LipsyncCardAgainstBare)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
