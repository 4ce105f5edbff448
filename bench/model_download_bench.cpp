// Model downloads on loopback: a file from the HTTP stand-in fetched by the
// download task (without and with a digest, hashed while streaming) against
// `curl -s -o` (also followed by `sync FILE`, since the task syncs the file
// before its rename), and sha256_file against `sha256sum` on the same file.
// VEXLUME_BENCH_DOWNLOAD_MIB sets the file's size (default 1024) and
// VEXLUME_BENCH_DIR the folder it and the downloads sit in (default /tmp; a
// tmpfs such as /dev/shm takes the disk out, and then needs twice the size in
// memory). The reporter prints each pair's median time ours/peer (goal: at
// most 1.0); run with --benchmark_repetitions=N
// --benchmark_enable_random_interleaving=true.
#include "ratio_reporter.h"
#include "vx/flow/downloads/downloads.h"
#include "vx/flow/downloads/sha256.h"
#include "vx/http_standin/server.h"
#include "vx/process.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace fs = std::filesystem;
using namespace vx::app;
namespace records = vx::records;

namespace {

// The environment is read once, on the first call, and the result is kept for the whole run. An
// unset variable, a value that does not parse and "0" all end as n = 0 and fall back to 1024. The
// shift turns MiB into bytes (1024 << 20 = 1073741824), so the size is a whole number of the 1 MiB
// blocks that Setup writes.
uint64_t file_bytes() {
    static const uint64_t bytes = [] {
        const char* mib = std::getenv("VEXLUME_BENCH_DOWNLOAD_MIB");
        const uint64_t n = mib ? std::strtoull(mib, nullptr, 10) : 0;
        return (n ? n : 1024) << 20;
    }();
    return bytes;
}

struct Setup {
    fs::path dir;
    std::string digest;
    std::unique_ptr<vx::http_standin::Server> server;

    Setup() {
        const char* where = std::getenv("VEXLUME_BENCH_DIR");
        // mkdtemp replaces the six X's in place, so it needs this writable string. Afterwards tmpl
        // holds the folder's real name.
        std::string tmpl = fs::path(where && *where ? where : "/tmp") / "vx-bench-download-XXXXXX";
        if (!::mkdtemp(tmpl.data())) std::abort();
        dir = tmpl;
        std::string block(1 << 20, '\0');
        // A fixed pattern instead of zeros: for i = 1 the product shifted right by 13 is 324027,
        // whose low byte is 187.
        for (size_t i = 0; i < block.size(); ++i) block[i] = char((i * 2654435761u) >> 13);
        downloads::Sha256 sha;
        {
            // The inner scope closes the stream, and so flushes the file, before the server is
            // given its path. The digest is taken from the same blocks as they are written, which
            // saves reading the file back.
            std::ofstream out(dir / "big.bin", std::ios::binary);
            for (uint64_t i = 0; i < file_bytes() / block.size(); ++i) {
                // The block's index goes into its first two bytes, low byte first, so neighbouring
                // blocks differ: block 300 starts with 44 and 1.
                block[0] = char(i);
                block[1] = char(i >> 8);
                out.write(block.data(), std::streamsize(block.size()));
                sha.update(block);
            }
        }
        digest = sha.finish().value();
        server = std::move(*vx::http_standin::Server::start(
            vx::Json{{"routes", vx::Json::array({{{"path", "/big.bin"}, {"file", (dir / "big.bin").string()}}})}}));
    }
    ~Setup() { fs::remove_all(dir); }
};

// The file is made on the first call. Every benchmark calls this before its timed loop, so writing
// and hashing the file is not measured, and the static's destructor removes the folder at normal
// exit.
Setup& setup() {
    static Setup s;
    return s;
}

// A child that cannot start is turned into a failed wait, so one test covers a failed start, a
// failed wait and a non-zero exit. Standard output is dropped because sha256sum prints its result
// there.
void run_child(benchmark::State& state, std::vector<std::string> argv) {
    vx::ProcessOptions o;
    o.argv = std::move(argv);
    o.stdout_to = vx::Output::null();
    auto p = vx::Process::start(std::move(o));
    auto status = p ? p->wait() : std::unexpected(vx::WaitError::Stopped);
    if (!status || !status->success()) state.SkipWithError("child failed");
}

void BM_curl(benchmark::State& state) {
    auto& s = setup();
    for (auto _ : state) {
        run_child(state, {"curl", "-s", "-o", (s.dir / "curl.out").string(), s.server->url("/big.bin")});
        // Removed in every round so that curl creates a new file each time instead of overwriting
        // the last one.
        fs::remove(s.dir / "curl.out");
    }
    state.SetBytesProcessed(int64_t(state.iterations() * file_bytes()));
}

// The same followed by `sync FILE` (fsync), as the task syncs before its rename.
void BM_curl_synced(benchmark::State& state) {
    auto& s = setup();
    for (auto _ : state) {
        run_child(state, {"curl", "-s", "-o", (s.dir / "curl.out").string(), s.server->url("/big.bin")});
        run_child(state, {"sync", (s.dir / "curl.out").string()});
        fs::remove(s.dir / "curl.out");
    }
    state.SetBytesProcessed(int64_t(state.iterations() * file_bytes()));
}

// Builds a model entry with a single file and a single source. The source's URL is keyed by
// "big.bin", the same name as the file's target, and sha256 is left as constructed when no digest
// is wanted.
void download(benchmark::State& state, bool with_digest) {
    auto& s = setup();
    records::ModelEntry entry;
    entry.id = "bench";
    entry.title = "bench";
    records::ModelFile file;
    file.target = "big.bin";
    if (with_digest) file.sha256 = s.digest;
    entry.files = {file};
    records::ModelSource source;
    source.kind = "url";
    source.urls = {{"big.bin", s.server->url("/big.bin")}};
    entry.sources = {source};
    const fs::path root = s.dir / "models";
    // The loop only sees whether the file arrived, so the reason for a failure is printed from the
    // error event. The listener is removed after the loop; otherwise the next run of this function
    // would print each message twice.
    uint64_t listener = events().listen([&](const Event& e) {
        if (e.name == downloads::kModelEvent && e.payload["phase"] == "error")
            fmt::print(stderr, "download failed: {}\n", e.payload["message"].get<std::string>());
    });
    for (auto _ : state) {
        // A new table and cancel flag per iteration, so no state from an earlier download carries
        // over.
        auto table = std::make_shared<DownloadTable>();
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        downloads::download_model_task({}, table, root, entry.id, entry, cancel);
        // The check and the clean-up are kept out of the time. Removing root makes each download
        // start without the file; a file left from the round before would also hide a failure from
        // the exists() test.
        state.PauseTiming();
        if (!fs::exists(root / "big.bin")) state.SkipWithError("no file");
        fs::remove_all(root);
        state.ResumeTiming();
    }
    events().unlisten(listener);
    state.SetBytesProcessed(int64_t(state.iterations() * file_bytes()));
}
void BM_download(benchmark::State& state) { download(state, false); }
void BM_download_hashed(benchmark::State& state) { download(state, true); }

void BM_sha256sum(benchmark::State& state) {
    auto& s = setup();
    for (auto _ : state) run_child(state, {"sha256sum", (s.dir / "big.bin").string()});
    state.SetBytesProcessed(int64_t(state.iterations() * file_bytes()));
}

void BM_sha256_file(benchmark::State& state) {
    auto& s = setup();
    // value_or("") turns a failed read into a mismatch, so one comparison catches both an error
    // and a wrong digest.
    for (auto _ : state)
        if (downloads::sha256_file(s.dir / "big.bin").value_or("") != s.digest) state.SkipWithError("wrong digest");
    state.SetBytesProcessed(int64_t(state.iterations() * file_bytes()));
}

// Real time is needed because a child's work does not count as this process's CPU time. Iterations
// and UseRealTime also add "/iterations:3/real_time" to the registered name, which main() has to
// repeat.
BENCHMARK(BM_curl)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_curl_synced)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_download)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_download_hashed)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_sha256sum)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_sha256_file)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Must match the registrations above. RatioReporter looks pairs up by full name, such as
    // "BM_download/iterations:3/real_time", and prints nothing for a pair with a missing side, so
    // a changed iteration count would silently drop the ratios.
    const std::string n = "/iterations:3/real_time";
    bench::RatioReporter reporter({{"BM_download" + n, "BM_curl" + n},
                                   {"BM_download" + n, "BM_curl_synced" + n},
                                   {"BM_download_hashed" + n, "BM_sha256sum" + n},
                                   {"BM_sha256_file" + n, "BM_sha256sum" + n}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
