// A 60-second timeline export (six 10 s clips of 1080x1920@30 made with
// lavfi, a transition at every boundary, one music track with ducking, ten
// subtitles) against the same ffmpeg commands with no program around them.
// ffmpeg is reached through a wrapper that records each argv and the time of
// its real run (children get a clean environment, so the log path is written
// into the wrapper); "bare_s" is the sum of those runs, back to back. Cold: an
// empty parts cache; warm: every part reused.
#include "vx/ffmpeg/discovery.h"
#include "vx/ffmpeg/ffmpeg_exe.h"
#include "vx/paths.h"
#include "vx/shell/output_dirs.h"
#include "vx/timeline/export_commands.h"
#include "vx/video/concat.h"
#include "vx/video/encoder.h"
#include "vx/video/ffmpeg_run.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace vx::app;
namespace records = vx::records;

namespace {

struct Setup {
    fs::path dir, log;
    timeline::ExportJob job;

    Setup() {
        char tmpl[] = "/tmp/vx-bench-export-XXXXXX";
        dir = ::mkdtemp(tmpl);
        ::setenv("VEXLUME_HOME", (dir / "home").c_str(), 1);
        vx::paths::testing::reset();
        const std::string real = ffmpeg::ffmpeg_command();
        log = dir / "ffmpeg.log";
        fs::create_directories(dir / "bin");
        const fs::path wrap = dir / "bin" / "ffmpeg";
        std::ofstream(wrap) << "#!/bin/bash\ns=$EPOCHREALTIME\n" << real
                            << " \"$@\"\nrc=$?\necho \"$s $EPOCHREALTIME $*\" >> '" << log.string() << "'\nexit $rc\n";
        fs::permissions(wrap, fs::perms::owner_all);
        for (int i = 0; i < 6; ++i) {
            auto p = dir / ("clip" + std::to_string(i) + ".mp4");
            make({"-f", "lavfi", "-i", "testsrc2=s=1080x1920:r=30:d=10", "-f", "lavfi", "-i",
                  "sine=f=" + std::to_string(300 + 100 * i) + ":r=48000:d=10", "-ac", "2", "-c:v", "libx264",
                  "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", p.string()},
                 real);
            records::TimelineClip c;
            c.id = "c" + std::to_string(i);
            c.label = c.id;
            c.videoPath = p.string();
            c.start = 10.0 * i;
            c.duration = 10;
            if (i > 0) c.transition = records::TransitionSpec{"fade", 0.5};
            job.clips.push_back(c);
        }
        const fs::path music = dir / "music.wav";
        make({"-f", "lavfi", "-i", "sine=f=220:r=48000:d=60", "-ac", "2", music.string()}, real);
        records::TimelineClip bgm;
        bgm.audioPath = music.string();
        bgm.start = 0.0;
        bgm.ducking = true;
        job.bgmClips.push_back(bgm);
        for (int i = 0; i < 10; ++i) {
            records::TimelineClip s;
            s.text = "字幕 " + std::to_string(i + 1);
            s.start = 6.0 * i;
            s.duration = 5;
            s.fontSize = 48u;
            s.color = "#FFFFFF";
            job.subsClips.push_back(s);
        }
        job.starts = {0, 10, 20, 30, 40, 50};
        job.total = 60;
        job.settings = records::ExportSettings{1080, 1920, 30, 20, "192k", 48000, false, std::nullopt};
        ::setenv("ffmpeg_path", wrap.c_str(), 1);
        // The once-per-process probes are not the export's cost.
        (void)ffmpeg::probe_ffmpeg_cached();
        (void)video::encoder_status();
        (void)video::available_transitions();
    }
    ~Setup() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    static void make(std::vector<std::string> args, const std::string& real) {
        args.insert(args.begin(), {real, "-v", "error", "-y"});
        if (!video::run_ffmpeg(args)) std::abort();
    }
    // Seconds of the recorded runs since the log was cleared, and their count.
    std::pair<double, int> bare() const {
        std::ifstream in(log);
        std::string line;
        double sum = 0;
        int n = 0;
        while (std::getline(in, line)) {
            std::istringstream f(line);
            double s = 0, e = 0;
            f >> s >> e;
            sum += e - s;
            ++n;
        }
        return {sum, n};
    }
};
Setup& setup() {
    static Setup s;
    return s;
}

void run(benchmark::State& state, bool cold) {
    auto& s = setup();
    SynthesisState synthesis;
    for (auto _ : state) {
        state.PauseTiming();
        std::error_code ec;
        if (cold) fs::remove_all(timeline::parts_dir(), ec);
        fs::remove(s.log, ec);
        auto job = s.job;
        job.taskId = cold ? "cold" : "warm";
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        auto r = timeline::timeline_export(AppHandle{}, synthesis, std::move(job));
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!r) state.SkipWithError(r.error().c_str());
        auto [bare, runs] = s.bare();
        state.counters["export_s"] = took;
        state.counters["bare_s"] = bare;
        state.counters["ratio"] = bare > 0 ? took / bare : 0;
        state.counters["ffmpeg_runs"] = runs;
    }
}

}  // namespace

static void BM_Export60sCold(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_Export60sCold)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

static void BM_Export60sAllReused(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_Export60sAllReused)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

BENCHMARK_MAIN();
