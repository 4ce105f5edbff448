// Speed of our JSON reader and writer against nlohmann's own parse/dump on the
// same ~5 MB document (run events plus a large flow document), and of the
// record codec reading and writing the run events. Prints the ratios at the end
// (above 1.0 means we are faster).
#include "vx/json.h"
#include "vx/record.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <random>

namespace bench {

enum class EventKind { run_started, node_started, node_progress, node_finished, run_finished };
VX_ENUM(EventKind, {EventKind::run_started, "run_started"}, {EventKind::node_started, "node_started"},
        {EventKind::node_progress, "node_progress"}, {EventKind::node_finished, "node_finished"},
        {EventKind::run_finished, "run_finished"})

struct RunEvent {
    EventKind kind = EventKind::run_started;
    std::string run_id;
    std::optional<std::string> node_id;
    uint64_t at_ms = 0;
    double progress = 0;
    std::optional<std::string> message;
    std::vector<std::string> outputs;
    std::optional<std::string> error;
    vx::Json data;
};
VX_RECORD(RunEvent,
    vx::field("kind", &RunEvent::kind),
    vx::field("run_id", &RunEvent::run_id),
    vx::field("node_id", &RunEvent::node_id).omit_if_none(),
    vx::field("at_ms", &RunEvent::at_ms),
    vx::field("progress", &RunEvent::progress).defaulted(),
    vx::field("message", &RunEvent::message),
    vx::field("outputs", &RunEvent::outputs).defaulted(),
    vx::field("error", &RunEvent::error).omit_if_none(),
    vx::field("data", &RunEvent::data).defaulted())

struct Fixture {
    std::vector<RunEvent> events;
    std::string events_text;
    std::string doc_text;  // events and a flow document in one value
    vx::Json doc;
};

const Fixture& fixture() {
    static const Fixture f = [] {
        Fixture f;
        std::mt19937_64 rng(7);
        std::uniform_real_distribution<double> unit(0, 1);
        for (int i = 0; i < 12000; ++i) {
            RunEvent e;
            e.kind = static_cast<EventKind>(i % 5);
            e.run_id = fmt::format("run-{:08x}", rng() & 0xffffffff);
            if (i % 5) e.node_id = fmt::format("node_{}", i % 97);
            e.at_ms = 1700000000000ull + static_cast<uint64_t>(i) * 37;
            e.progress = unit(rng);
            e.message = i % 3 ? fmt::format("步骤 {} 完成 \"ok\"\n", i) : "running";
            if (i % 4 == 0) e.outputs = {fmt::format("/data/out/{}/image_{}.png", i, i)};
            if (i % 50 == 0) e.error = "显存不足: out of memory";
            e.data = vx::Json{{"seed", rng() >> 20}, {"cfg", 7.5}, {"size", {1024, 768}}, {"tag", "x"}};
            f.events.push_back(std::move(e));
        }
        f.events_text = vx::to_json_text(f.events);
        vx::Json nodes = vx::Json::array();
        for (int i = 0; i < 6000; ++i) {
            vx::Json params = vx::Json::object();
            params["prompt"] = fmt::format("a quiet lake at dawn, mist, {} birds, 栖岚", i);
            params["steps"] = 20 + i % 30;
            params["guidance"] = 1.0 + unit(rng) * 10;
            params["scale"] = {unit(rng), -unit(rng) * 1e-6, 1e21 * unit(rng)};
            params["enabled"] = i % 2 == 0;
            params["lora"] = nullptr;
            nodes.push_back({{"id", fmt::format("n{}", i)},
                             {"type", "image.generate"},
                             {"position", {{"x", i * 12.5}, {"y", -i * 3.25}}},
                             {"params", params}});
        }
        vx::Json edges = vx::Json::array();
        for (int i = 1; i < 6000; ++i)
            edges.push_back({{"from", fmt::format("n{}", i - 1)}, {"to", fmt::format("n{}", i)}, {"port", "image"}});
        f.doc = vx::Json::object();
        f.doc["events"] = vx::to_json_value(f.events);
        f.doc["flow"] = {{"name", "bench"}, {"version", 3}, {"nodes", nodes}, {"edges", edges}};
        f.doc_text = vx::json::write(f.doc);
        return f;
    }();
    return f;
}

void BM_parse_vx(benchmark::State& s) {
    const auto& f = fixture();
    for (auto _ : s) benchmark::DoNotOptimize(vx::json::parse(f.doc_text));
    s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * f.doc_text.size()));
}
void BM_parse_nlohmann(benchmark::State& s) {
    const auto& f = fixture();
    for (auto _ : s) benchmark::DoNotOptimize(vx::Json::parse(f.doc_text));
    s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * f.doc_text.size()));
}
void BM_write_vx(benchmark::State& s) {
    const auto& f = fixture();
    for (auto _ : s) benchmark::DoNotOptimize(vx::json::write(f.doc));
    s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * f.doc_text.size()));
}
void BM_write_nlohmann(benchmark::State& s) {
    const auto& f = fixture();
    for (auto _ : s) benchmark::DoNotOptimize(f.doc.dump());
    s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * f.doc_text.size()));
}
void BM_write_pretty_vx(benchmark::State& s) {
    const auto& f = fixture();
    for (auto _ : s) benchmark::DoNotOptimize(vx::json::write_pretty(f.doc));
}
void BM_write_pretty_nlohmann(benchmark::State& s) {
    const auto& f = fixture();
    for (auto _ : s) benchmark::DoNotOptimize(f.doc.dump(2));
}
// Records: our codec straight from/to text, against nlohmann parsing or
// dumping the same events as a value.
void BM_records_read_vx(benchmark::State& s) {
    const auto& f = fixture();
    for (auto _ : s) benchmark::DoNotOptimize(vx::from_json_text<std::vector<RunEvent>>(f.events_text));
    s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * f.events_text.size()));
}
void BM_records_read_nlohmann(benchmark::State& s) {
    const auto& f = fixture();
    for (auto _ : s) benchmark::DoNotOptimize(vx::Json::parse(f.events_text));
    s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * f.events_text.size()));
}
void BM_records_write_vx(benchmark::State& s) {
    const auto& f = fixture();
    for (auto _ : s) benchmark::DoNotOptimize(vx::to_json_text(f.events));
    s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * f.events_text.size()));
}
void BM_records_write_nlohmann(benchmark::State& s) {
    const auto& f = fixture();
    const vx::Json& events = f.doc["events"];
    for (auto _ : s) benchmark::DoNotOptimize(events.dump());
    s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * f.events_text.size()));
}

BENCHMARK(BM_parse_vx)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_parse_nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_write_vx)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_write_nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_write_pretty_vx)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_write_pretty_nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_records_read_vx)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_records_read_nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_records_write_vx)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_records_write_nlohmann)->Unit(benchmark::kMillisecond);

// Console output plus "nlohmann time / our time" for each pair.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Iteration) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto& f = fixture();
        fmt::print("document {:.1f} MB, events {:.1f} MB\n", f.doc_text.size() / 1e6, f.events_text.size() / 1e6);
        for (const char* op : {"parse", "write", "write_pretty", "records_read", "records_write"}) {
            auto ours = times_.find(fmt::format("BM_{}_vx", op));
            auto theirs = times_.find(fmt::format("BM_{}_nlohmann", op));
            if (ours != times_.end() && theirs != times_.end() && ours->second > 0)
                fmt::print("{:<14} nlohmann/ours = {:.2f}x\n", op, theirs->second / ours->second);
        }
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace bench

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
