// The checked extraction against `unzip -q` on the same zips into an empty
// folder: 10,000 small deflated entries, and 1 GiB in sixteen deflated files.
// The reporter prints each pair's median time ours/peer (goal: at most 1.0);
// run with --benchmark_repetitions=N --benchmark_enable_random_interleaving=true.
#include "ratio_reporter.h"
#include "vx/archive/extract.h"
#include "vx/process.h"

#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

// Text-like bytes that deflate about as well as source files do.
std::string block(size_t n, uint32_t seed) {
    std::string s(n, ' ');
    for (size_t i = 0; i < n; ++i) {
        // The arithmetic wraps modulo 2^32, so a given seed yields the same bytes on every run.
        // The index comes from the top byte because the low bits of such a generator repeat
        // quickly: a top byte of 45 gives 45 % 20 = 5, the 'n'. The 20 leaves out the literal's
        // closing NUL.
        seed = seed * 1664525u + 1013904223u;
        s[i] = "etaoin shrdlu\ncmfwyp"[(seed >> 24) % 20];
    }
    return s;
}

void write_zip(const fs::path& path, size_t files, size_t file_size) {
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_set_format_option(a, "zip", "compression", "deflate");
    if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) std::abort();
    // Entries are filled by repeating this one block: a 600-byte entry takes one write, a 64 MiB
    // entry 64 writes of 1 MiB. Deflate looks back only 32 KiB, so the repeats don't compress
    // away.
    const std::string chunk = block(std::min<size_t>(file_size, 1 << 20), 7);
    for (size_t i = 0; i < files; ++i) {
        archive_entry* e = archive_entry_new();
        // Spreads the entries over at most 100 folders, while i keeps the names unique: entry 1234
        // becomes d34/f1234.txt.
        archive_entry_set_pathname(e, ("d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".txt").c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, la_int64_t(file_size));
        archive_write_header(a, e);
        for (size_t done = 0; done < file_size; done += chunk.size())
            archive_write_data(a, chunk.data(), std::min(chunk.size(), file_size - done));
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
}

struct Zips {
    fs::path dir, small, large;
    Zips() {
        char tmpl[] = "/tmp/vx-bench-archive-XXXXXX";
        // mkdtemp fills in the X's in place, so the template has to be a writable array.
        dir = ::mkdtemp(tmpl);
        small = dir / "small.zip";
        large = dir / "large.zip";
        write_zip(small, 10000, 600);
        write_zip(large, 16, size_t(64) << 20);
    }
    ~Zips() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};
// Built on the first call, before that benchmark's timed loop starts, then shared by the later
// ones and deleted at exit.
Zips& zips() {
    static Zips z;
    return z;
}

// Runs at the top of each iteration with the clock stopped. The sync writes out what the last
// extraction left dirty, so that the next one doesn't pay for it.
fs::path fresh_out(benchmark::State& state) {
    state.PauseTiming();
    const fs::path out = zips().dir / "out";
    std::error_code ec;
    fs::remove_all(out, ec);
    fs::create_directories(out);
    ::sync();
    state.ResumeTiming();
    return out;
}

void extract(benchmark::State& state, const fs::path& zip) {
    for (auto _ : state) {
        const fs::path out = fresh_out(state);
        if (!vx::archive::extract_archive_file(zip, out)) state.SkipWithError("extract failed");
    }
}

void unzip(benchmark::State& state, const fs::path& zip) {
    for (auto _ : state) {
        const fs::path out = fresh_out(state);
        vx::ProcessOptions o;
        o.argv = {"unzip", "-q", zip.string(), "-d", out.string()};
        o.stdout_to = vx::Output::null();
        o.stderr_to = vx::Output::null();
        auto p = vx::Process::start(std::move(o));
        if (!p || !p->collect()) state.SkipWithError("unzip failed");
    }
}

}  // namespace

static void BM_ExtractSmallEntries(benchmark::State& s) { extract(s, zips().small); }
static void BM_UnzipSmallEntries(benchmark::State& s) { unzip(s, zips().small); }
static void BM_ExtractOneGiB(benchmark::State& s) { extract(s, zips().large); }
static void BM_UnzipOneGiB(benchmark::State& s) { unzip(s, zips().large); }
// Wall time is the measure because unzip works in a child process, whose CPU time this process's
// own clock would miss.
BENCHMARK(BM_ExtractSmallEntries)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnzipSmallEntries)->Unit(benchmark::kMillisecond)->UseRealTime();
// Iterations and UseRealTime both add to the reported name, so changing them here means changing
// the pair names in main.
BENCHMARK(BM_ExtractOneGiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_UnzipOneGiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    bench::RatioReporter reporter(std::vector<bench::RatioReporter::Pair>{
        {"BM_ExtractSmallEntries/real_time", "BM_UnzipSmallEntries/real_time"},
        {"BM_ExtractOneGiB/iterations:3/real_time", "BM_UnzipOneGiB/iterations:3/real_time"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
