// Frame extraction of a 60-second 1280x720 clip through the dataset node
// (captions included) beside the bare ffmpeg command with the same
// arguments; the node should stay within about 10% of bare ffmpeg.
#include "vx/ffmpeg/ffmpeg_exe.h"
#include "vx/flow/nodes/train_ops.h"
#include "vx/flow/workers/node_dispatch.h"
#include "vx/process.h"
#include "vx/video/ffmpeg_run.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// Owns a temporary folder holding the input video and, below it, what both benchmarks write; the
// destructor removes it all.
struct Clip {
    fs::path dir, video;
    Clip() {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array.
        char tmpl[] = "/tmp/vx-bench-frames-XXXXXX";
        dir = ::mkdtemp(tmpl);
        video = dir / "clip.mp4";
        if (!vx::app::video::run_ffmpeg({vx::app::ffmpeg::ffmpeg_command(), "-v", "error", "-y", "-f", "lavfi", "-i",
                                         "testsrc2=s=1280x720:r=25:d=60", "-c:v", "libx264", "-preset", "ultrafast",
                                         "-pix_fmt", "yuv420p", video.string()}))
            std::abort();
    }
    ~Clip() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};
// Built on the first call and then shared, so the encode happens once and both benchmarks read the
// same file.
Clip& clip() {
    static Clip c;
    return c;
}

}  // namespace

static void BM_FramesNode(benchmark::State& state) {
    auto& c = clip();
    // Registered before the loop, so this setup stays out of the measured time.
    vx::app::flow::train_ops::register_train_operations();
    auto run = std::make_shared<vx::app::flow::RunContext>();
    vx::records::NodeType type;
    type.key = "train:dataset.frames";
    const vx::Json args = {{"video", c.video.string()}, {"out_dir", (c.dir / "node").string()}};
    for (auto _ : state) {
        auto r = vx::app::flow::call_node_operation(vx::app::flow::op::kDatasetFrames, *run, type, args, {});
        if (!r) state.SkipWithError(r.error().c_str());
    }
}
// Wall time, because the CPU time of an ffmpeg child process would not show up in this process's
// own.
BENCHMARK(BM_FramesNode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

static void BM_FramesBareFfmpeg(benchmark::State& state) {
    auto& c = clip();
    const fs::path out = c.dir / "bare";
    fs::create_directories(out);
    for (auto _ : state) {
        vx::ProcessOptions o;
        // One frame a second gives about 60 images from 1500 frames. The width is capped at 512
        // and -2 keeps the ratio with an even height: 1280x720 becomes 512x288. Every iteration
        // writes the same names, so -y is needed to overwrite them without a prompt.
        o.argv = {vx::app::ffmpeg::ffmpeg_command(), "-y", "-i", c.video.string(), "-vf", "fps=1,scale='min(512,iw)':-2",
                  "-q:v", "2", (out / "frame_%04d.jpg").string()};
        o.stdout_to = vx::Output::null();
        o.stderr_to = vx::Output::null();
        auto p = vx::Process::start(std::move(o));
        auto done = p->wait();
        benchmark::DoNotOptimize(done);
    }
}
BENCHMARK(BM_FramesBareFfmpeg)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_MAIN();
