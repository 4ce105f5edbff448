// Audio peaks and a 60-second stream-copy join through the video tools,
// each beside the bare ffmpeg command doing the same work (compare the
// times; the tools should stay within about 10% of bare ffmpeg).
#include "vx/ffmpeg/ffmpeg_exe.h"
#include "vx/video/concat_mux.h"
#include "vx/video/ffmpeg_run.h"
#include "vx/video/probe.h"
#include "vx/process.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace vx::app::video;

namespace {
// Input files that the four benchmarks share. The constructor has ffmpeg generate them in a fresh
// temporary directory, and the destructor deletes that directory along with the joined files the
// benchmarks write into it.
struct Media {
    fs::path dir, wav;
    std::vector<std::string> parts;
    Media() {
        // mkdtemp replaces the X's in place, so the template must be a writable array, not a
        // pointer to a literal.
        char tmpl[] = "/tmp/vx-bench-video-XXXXXX";
        dir = ::mkdtemp(tmpl);
        wav = dir / "ten_minutes.wav";
        // The samples are already 8 kHz 16-bit, about 9.6 MB (600 s * 8000 * 2 bytes), the rate
        // the bare peaks command asks for.
        run({"-f", "lavfi", "-i", "sine=f=440:r=8000:d=600", "-c:a", "pcm_s16le", wav.string()});
        for (int i = 0; i < 6; ++i) {
            auto p = dir / ("part" + std::to_string(i) + ".mp4");
            // Six parts of 10 s make the 60 s join. They share size, rate and codecs, which a join
            // by stream copy depends on.
            run({"-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=10", "-f", "lavfi", "-i", "sine=r=48000:d=10",
                 "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest", p.string()});
            parts.push_back(p.string());
        }
    }
    ~Media() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    static void run(std::vector<std::string> args) {
        args.insert(args.begin(), {vx::app::ffmpeg::ffmpeg_command(), "-v", "error", "-y"});
        if (!run_ffmpeg(args)) std::abort();
    }
};
Media& media() {
    // Built on the first call, which each benchmark makes before its timed loop, and reused when
    // the library reruns a function with other iteration counts.
    static Media m;
    return m;
}

// Runs one command to its end. With read_stdout the output comes back through a pipe, so the time
// includes receiving the samples; otherwise it is discarded.
void bare(std::vector<std::string> argv, bool read_stdout) {
    vx::ProcessOptions o;
    o.argv = std::move(argv);
    o.stdout_to = read_stdout ? vx::Output::pipe() : vx::Output::null();
    o.stderr_to = vx::Output::null();
    auto p = vx::Process::start(std::move(o));
    auto got = p->collect();
    benchmark::DoNotOptimize(got->out.data());
}
}  // namespace

static void BM_PeaksTool(benchmark::State& state) {
    auto& m = media();
    for (auto _ : state) {
        auto p = audio_peaks({m.wav.string(), std::nullopt, std::nullopt, 1024});
        benchmark::DoNotOptimize(p->data());
    }
}
BENCHMARK(BM_PeaksTool)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_PeaksBareFfmpeg(benchmark::State& state) {
    auto& m = media();
    for (auto _ : state)
        bare({vx::app::ffmpeg::ffmpeg_command(), "-v", "error", "-i", m.wav.string(), "-vn", "-ac", "1", "-ar", "8000",
              "-f", "s16le", "-"},
             true);
}
// Wall time is needed because ffmpeg works in a child process, whose CPU time is not counted as
// this process's.
BENCHMARK(BM_PeaksBareFfmpeg)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_Concat60sTool(benchmark::State& state) {
    auto& m = media();
    for (auto _ : state) {
        auto r = concat_videos(m.parts, (m.dir / "joined_tool.mp4").string());
        if (!r) state.SkipWithError(r.error().c_str());
    }
}
BENCHMARK(BM_Concat60sTool)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_Concat60sBareFfmpeg(benchmark::State& state) {
    auto& m = media();
    auto list = m.dir / "list.txt";
    {
        // The inner scope closes and flushes the list before ffmpeg opens it.
        std::ofstream f(list);
        for (auto& p : m.parts) f << "file '" << p << "'\n";
    }
    // The listed paths are absolute, which the concat demuxer accepts only with -safe 0. -y lets
    // every iteration overwrite the same output.
    for (auto _ : state)
        bare({vx::app::ffmpeg::ffmpeg_command(), "-y", "-f", "concat", "-safe", "0", "-i", list.string(), "-c", "copy",
              (m.dir / "joined_bare.mp4").string()},
             false);
}
BENCHMARK(BM_Concat60sBareFfmpeg)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
