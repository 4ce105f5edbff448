// Decoding a 4000 × 3000 JPEG and stretching it (Lanczos3) to 1008 × 768,
// in milliseconds per source megapixel, beside PIL's open + LANCZOS resize of
// the same file timed in a child Python (counter "pil_ms_per_mp", and
// "ratio" = ours ÷ PIL's: below 1 is faster).
#include "vx/image_codecs/codecs.h"
#include "vx/image_codecs/resample.h"
#include "vx/process.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

// The child makes the test file as well as timing it, so both sides decode the same JPEG. Seeded
// noise keeps the pixels the same from run to run, and saving happens before the clock starts. PIL
// opens lazily, so convert("RGB") is what forces the decode into the timed span. The only output
// is the best of five times, in milliseconds.
constexpr const char* kPython = R"(
import sys, time
import numpy as np
from PIL import Image
path = sys.argv[1]
y, x = np.mgrid[0:3000, 0:4000]
px = np.stack([(x * 7) % 256, (y * 3) % 256, (x + y) % 256], -1)
px = np.clip(px + np.random.default_rng(1).integers(-40, 41, px.shape), 0, 255).astype(np.uint8)
Image.fromarray(px, "RGB").save(path, quality=92)
best = 1e9
for _ in range(5):
    t = time.perf_counter()
    Image.open(path).convert("RGB").resize((1008, 768), Image.LANCZOS)
    best = min(best, time.perf_counter() - t)
print(best * 1000.0)
)";

struct Fixture {
    fs::path jpeg;
    double pil_ms = 0;
};

// The first call runs the script and later calls reuse its result. If the child cannot start or
// exits with a failure, pil_ms stays 0, which the benchmark takes as no reference.
const Fixture& fixture() {
    static Fixture f = [] {
        Fixture out;
        out.jpeg = fs::temp_directory_path() / ("vx-bench-image-" + std::to_string(::getpid()) + ".jpg");
        vx::ProcessOptions run;
        run.argv = {"/usr/bin/python3", "-c", kPython, out.jpeg.string()};
        auto p = vx::Process::start(std::move(run));
        if (p) {
            auto done = p->collect();
            if (done && done->status.success()) out.pil_ms = std::atof(done->out.c_str());
        }
        return out;
    }();
    return f;
}

void BM_DecodeAndStretch(benchmark::State& state) {
    const Fixture& f = fixture();
    if (f.pil_ms <= 0) {
        state.SkipWithError("the PIL reference could not run");
        return;
    }
    // The minimum is kept rather than the mean, to match how the script picks its own figure.
    double best = 1e9;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto img = vx::image_codecs::decode_rgb(f.jpeg);
        if (!img) {
            state.SkipWithError(img.error().c_str());
            return;
        }
        auto out = vx::image_codecs::resize(*img, 1008, 768, vx::image_codecs::Filter::lanczos3);
        benchmark::DoNotOptimize(out.pixels.data());
        best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    // 4000 × 3000 is 12 million source pixels, so a best time of 60 ms reports as 5 ms per
    // megapixel.
    constexpr double kMegapixels = 12.0;
    state.counters["ms_per_mp"] = best / kMegapixels;
    state.counters["pil_ms_per_mp"] = f.pil_ms / kMegapixels;
    state.counters["ratio"] = best / f.pil_ms;
}
BENCHMARK(BM_DecodeAndStretch)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::error_code ec;
    // The error_code overload keeps a missing file from throwing. If a filter skipped the
    // benchmark, this call is the first to build the fixture.
    fs::remove(fixture().jpeg, ec);
    benchmark::Shutdown();
    return 0;
}
