// Task overhead of an image task: generate_image until the record reads
// "completed", against a bare run of the stand-in FLUX worker fed the same
// three lines and read to its end. The difference is what the task frame
// adds (table, background task, slot, binding, reader, file checks).
#include "vx/generate/image_tasks.h"

#include "vx/events/events.h"
#include "vx/paths.h"
#include "vx/process.h"
#include "vx/standin/standin_testing.h"
#include "vx/testing/test_home.h"
#include "vx/worker_task/worker_paths.h"

#include <benchmark/benchmark.h>

#include <thread>

namespace {

using namespace vx::app;

T2IRequest request() {
    T2IRequest r;
    r.prompt = "a cat";
    r.width = 64;
    r.height = 48;
    r.steps = 4;
    r.cfg_scale = 1;
    r.count = 1;
    return r;
}

struct Home {
    vx::testing::TestHome home;
    Home() {
        vx::paths::testing::reset();
        vx::standin::install_role("vexlume-flux-worker", worker_task::flux_worker_path());
    }
};

void BM_GenerateImageToCompleted(benchmark::State& state) {
    Home h;
    ImageTaskState tasks;
    for (auto _ : state) {
        auto reply = generate::generate_image(tasks, request());
        const std::string id = (*reply)["taskId"];
        while (tasks.find(id)->status == "running") std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (tasks.find(id)->status != "completed") state.SkipWithError("task failed");
    }
    wait_background_idle(std::chrono::seconds(10));
}
BENCHMARK(BM_GenerateImageToCompleted)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareStandinRun(benchmark::State& state) {
    Home h;
    const std::string input = std::string(R"({"cmd":"init"})") + "\n" +
                              vx::json::write(generate::flux_job(request())) + "\n" + R"({"cmd":"shutdown"})" + "\n";
    for (auto _ : state) {
        vx::ProcessOptions o;
        o.argv = {worker_task::flux_worker_path().string()};
        o.cwd = h.home.data_home();
        o.extra_env = {"VEXLUME_OUTPUT_DIR=" + (h.home.data_home() / "output").string()};
        o.stdin_mode = vx::StdinMode::Pipe;
        o.stderr_to = vx::Output::null();
        auto p = vx::Process::start(std::move(o));
        (void)p->write_all(input);
        while (p->read_line()) {
        }
        (void)p->wait();
    }
}
BENCHMARK(BM_BareStandinRun)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
