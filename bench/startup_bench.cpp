// Start-up of the real program, 10 starts each (their median and mean):
// `vexlume --version` to its exit, `vexlume --headless` to its "UI:" line,
// and (when DISPLAY is set, so under xvfb-run) the window to the page's
// report through the bridge (the log's page-ready line), which the bridge
// sends once the page's first content is painted. Each on a
// fresh data home (a new temporary home every start) and on a warm one (the
// same home, started once before). Goals on a quiet machine: --version
// <= 50 ms, headless <= 0.15 s, window <= 1 s. The program given by
// VEXLUME_BENCH_EXE replaces this build's (to time another build in the same
// run).
#include "vx/process.h"
#include "vx/testing/test_home.h"
#include "vx/ui/ui_messages.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

extern char** environ;

namespace {

using namespace std::chrono_literals;

std::string program() {
    const char* other = std::getenv("VEXLUME_BENCH_EXE");
    return other && *other ? other : VX_VEXLUME_EXE;
}

vx::Process start(std::vector<std::string> args) {
    vx::ProcessOptions o;
    o.argv = {program()};
    for (auto& a : args) o.argv.push_back(std::move(a));
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("VEXLUME_HOLD_STDIN=1");
    env.push_back("VEXLUME_MCP_PORT=0");
    o.env = std::move(env);
    o.stdin_mode = vx::StdinMode::Pipe;
    o.stderr_to = vx::Output::null();
    auto p = vx::Process::start(std::move(o));
    return p ? std::move(*p) : vx::Process();
}

// Ends a started program the way a user's close does, outside the timing.
void end(benchmark::State& state, vx::Process& p) {
    state.PauseTiming();
    p.close_stdin();
    if (!p.wait(vx::deadline_after(20s))) p.kill_tree();
    state.ResumeTiming();
}

void BM_version(benchmark::State& state) {
    vx::testing::TestHome home;
    for (auto _ : state) {
        auto p = start({"--version"});
        auto out = p.collect(vx::deadline_after(20s));
        if (!out || out->out.find(' ') == std::string::npos) state.SkipWithError("no version line");
    }
}

// How one start is judged ready: the "UI:" line, or the page-ready log line.
bool ready(vx::Process& p, bool window, const std::filesystem::path& log) {
    const auto limit = vx::deadline_after(60s);
    if (!window) {
        for (;;) {
            auto line = p.read_line(limit);
            if (!line) return false;
            if (line->starts_with("UI:")) return true;
        }
    }
    const std::string want = fmt::format(vx::app::ui::msg::kPageReady, "Brindlewick 栖岚作坊");
    while (std::chrono::steady_clock::now() < limit) {
        if (vx::testing::read_file(log).find(want) != std::string::npos) return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

void start_until_ready(benchmark::State& state, bool window, bool warm) {
    if (window && !std::getenv("DISPLAY")) return state.SkipWithError("no DISPLAY: run under xvfb-run");
    std::unique_ptr<vx::testing::TestHome> home;
    auto log = [&] { return home->appdata() / "vexlume" / "logs" / "app.log"; };
    const std::vector<std::string> args = window ? std::vector<std::string>{} : std::vector<std::string>{"--headless"};
    if (warm) {
        home = std::make_unique<vx::testing::TestHome>();
        auto p = start(args);
        if (!ready(p, window, log())) state.SkipWithError("the warm-up start never got ready");
        p.close_stdin();
        (void)p.wait(vx::deadline_after(20s));
    }
    for (auto _ : state) {
        if (!warm) {
            state.PauseTiming();
            home.reset();
            home = std::make_unique<vx::testing::TestHome>();
            state.ResumeTiming();
        } else {
            state.PauseTiming();
            std::filesystem::remove(log());  // only this start's lines
            state.ResumeTiming();
        }
        auto p = start(args);
        if (!ready(p, window, log())) state.SkipWithError("never got ready");
        end(state, p);
    }
}

void BM_headless_fresh(benchmark::State& s) { start_until_ready(s, false, false); }
void BM_headless_warm(benchmark::State& s) { start_until_ready(s, false, true); }
void BM_window_fresh(benchmark::State& s) { start_until_ready(s, true, false); }
void BM_window_warm(benchmark::State& s) { start_until_ready(s, true, true); }

// Each start is one repetition, so the report gives the median of the ten
// beside their mean: one start that waits on the disk (a fresh home's first
// database sync) moves the mean, not the median.
#define VX_STARTS(bm)                                                                     \
    BENCHMARK(bm)->Iterations(1)->Repetitions(10)->ReportAggregatesOnly(true)->UseRealTime() \
        ->Unit(benchmark::kMillisecond)
VX_STARTS(BM_version);
VX_STARTS(BM_headless_fresh);
VX_STARTS(BM_headless_warm);
VX_STARTS(BM_window_fresh);
VX_STARTS(BM_window_warm);

}  // namespace

BENCHMARK_MAIN();
