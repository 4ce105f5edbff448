// Speed of our JSON reader and writer on three documents the program reads
// all day: a saved 2,000-node graph (pretty text), the built-in node catalogue
// and a run's reply (2,000 node results, compact text). Parsing is measured
// against nlohmann building the same ordered value (vx::Json), plain
// nlohmann (key-sorted maps) and simdjson's DOM; writing against nlohmann's
// dump and simdjson's minifier; the graph and the reply also as records read
// straight from the text. Every value is destroyed inside the timed loop, as
// a caller's would be. Run with --benchmark_repetitions=9
// --benchmark_enable_random_interleaving=true: the reporter prints the
// medians' time ratios ours/peer (goals: parse <= 0.5 of nlohmann-ordered and
// <= 0.77 of plain nlohmann; writing about 1.0 of simdjson).
#include "ratio_reporter.h"
#include "vx/json.h"
#include "vx/record.h"
#include "vx/records/graph_records.h"
#include "vx/records/run_records.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <simdjson.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace {

using vx::records::Graph;
using vx::records::RunOutcome;

std::string read_catalogue() {
    std::ifstream in(VX_BENCH_CATALOGUE, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The fixed seed gives the same numbers on every run, so timings compare over the same text. The n
// nodes form one chain with n - 1 edges.
Graph make_graph(int n) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> unit(0, 1);
    Graph g;
    for (int i = 0; i < n; ++i) {
        vx::records::GraphNode node;
        node.id = fmt::format("node_{:04}", i);
        node.type = i % 3 ? "flux:latent.sample" : "prompt:text.optimize";
        // Escaped quotes and multi-byte characters make the string paths do more than copy plain
        // ASCII.
        node.params.insert_or_assign("prompt", fmt::format("a quiet lake at dawn, mist, {} birds, 栖岚作坊 \"晨雾\"", i));
        // Dropping 20 of the 64 bits leaves a seed below 2^44, which a double would also hold
        // exactly.
        node.params.insert_or_assign("seed", rng() >> 20);
        node.params.insert_or_assign("steps", 20 + i % 30);
        node.params.insert_or_assign("guidance", 1.0 + unit(rng) * 10);
        node.params.insert_or_assign("size", vx::Json::array({1024, 768}));
        node.params.insert_or_assign("lora", nullptr);
        node.params.insert_or_assign("enabled_tags", vx::Json::array({"style", "light"}));
        node.params.insert_or_assign("position", vx::Json{{"x", i * 12.5}, {"y", -i * 3.25}});
        // Only nodes 0, 7, 14 and so on get a timeout, so the records are not all the same shape.
        if (i % 7 == 0) node.timeout_ms = 60000;
        g.nodes.push_back(std::move(node));
        if (i > 0) g.edges.push_back({fmt::format("node_{:04}", i - 1), "out", fmt::format("node_{:04}", i), "in"});
    }
    return g;
}

// Every fifth result, starting at 0, is marked cached, and status and the cached flag are derived
// from the same i % 5 test so that they agree.
RunOutcome make_reply(int n) {
    RunOutcome o;
    o.execution_id = "4f9c2b1e-7d3a-4c55-9e1f-0a8b6c2d7e90";
    o.elapsed_ms = 912345;
    for (int i = 0; i < n; ++i) {
        vx::records::NodeResult r;
        r.node_id = fmt::format("node_{:04}", i);
        r.node_type = "flux:latent.sample";
        r.status = i % 5 ? vx::records::NodeStatus::succeeded : vx::records::NodeStatus::cached;
        r.cached = i % 5 == 0;
        // The unsigned product wraps modulo 2^32, so the name has exactly eight hex digits: i = 1
        // gives 9e3779b1. The multiplier is odd, so different i give different names.
        r.outputs.insert_or_assign("image", fmt::format("/home/user/.local/share/vexlume/output/flow/run/artifacts/image_{:08x}.png", i * 2654435761u));
        r.outputs.insert_or_assign("width", 1024);
        r.outputs.insert_or_assign("seconds", 0.25 * i);
        r.attempts = 1;
        r.elapsed_ms = 1200 + i;
        o.nodes.push_back(std::move(r));
    }
    return o;
}

// One document in the forms the benchmarks need: text for the parsers, value for the vx and
// nlohmann writers, element for simdjson's. The element is only a handle into memory owned by the
// parser that produced it.
struct Doc {
    std::string name;
    std::string text;
    vx::Json value;
    simdjson::dom::element element;
};

// Each document has its own parser because a simdjson parser's next parse invalidates the elements
// of its previous one. With a single shared parser, only the last document's element would stay
// usable.
struct Fixture {
    Doc docs[3];
    simdjson::dom::parser keeper[3];
    Fixture() {
        docs[0].name = "graph";
        docs[0].text = vx::to_json_text_pretty(make_graph(2000));
        docs[1].name = "catalogue";
        docs[1].text = read_catalogue();
        docs[2].name = "reply";
        docs[2].text = vx::to_json_text(make_reply(2000));
        for (int i = 0; i < 3; ++i) {
            docs[i].value = *vx::json::parse(docs[i].text);
            docs[i].element = keeper[i].parse(docs[i].text);
        }
    }
};

// Built on first use and kept until the program exits, so the simdjson elements stay valid while
// the benchmarks run.
const Fixture& fixture() {
    static const Fixture f;
    return f;
}

// The rate is based on the document's source text for writers too. The graph's text is
// pretty-printed while dump() writes it compactly, so its write figure counts more bytes than were
// produced; peers on one document still compare fairly.
void set_bytes(benchmark::State& s, const Doc& d) {
    s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * d.text.size()));
}

// The parse result is a temporary, so its destruction falls inside the timed iteration.
void parse_vx(benchmark::State& s, const Doc& d) {
    for (auto _ : s) benchmark::DoNotOptimize(vx::json::parse(d.text));
    set_bytes(s, d);
}
void parse_nlohmann_ordered(benchmark::State& s, const Doc& d) {
    for (auto _ : s) benchmark::DoNotOptimize(vx::Json::parse(d.text));
    set_bytes(s, d);
}
void parse_nlohmann(benchmark::State& s, const Doc& d) {
    for (auto _ : s) benchmark::DoNotOptimize(nlohmann::json::parse(d.text));
    set_bytes(s, d);
}
// The parser lives outside the loop, so its buffers are reused across iterations and the result is
// a view into them rather than a separately owned tree. The padded copy is also made once, up
// front, since simdjson reads past the end of its input and would otherwise need a copy per parse.
void parse_simdjson(benchmark::State& s, const Doc& d) {
    simdjson::dom::parser parser;
    const simdjson::padded_string padded(d.text);
    for (auto _ : s) benchmark::DoNotOptimize(parser.parse(padded));
    set_bytes(s, d);
}
void write_vx(benchmark::State& s, const Doc& d) {
    for (auto _ : s) benchmark::DoNotOptimize(vx::json::write(d.value));
    set_bytes(s, d);
}
void write_nlohmann(benchmark::State& s, const Doc& d) {
    for (auto _ : s) benchmark::DoNotOptimize(d.value.dump());
    set_bytes(s, d);
}
void write_simdjson(benchmark::State& s, const Doc& d) {
    for (auto _ : s) benchmark::DoNotOptimize(simdjson::to_string(d.element));
    set_bytes(s, d);
}
// R is filled from the text itself, so the timing covers both reading the JSON and building the
// record.
template <class R>
void records_read(benchmark::State& s, const Doc& d) {
    for (auto _ : s) benchmark::DoNotOptimize(vx::from_json_text<R>(d.text));
    set_bytes(s, d);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // A mistyped flag ends the run before the documents are built.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const Fixture& f = fixture();
    std::vector<bench::RatioReporter::Pair> pairs;
    using Fn = void (*)(benchmark::State&, const Doc&);
    // These names become the second part of each benchmark's name, as in "graph/parse/vx". The
    // pairs below spell the same strings out again, so a rename here must be made there too.
    const std::pair<const char*, Fn> ops[] = {
        {"parse/vx", parse_vx},       {"parse/nlohmann_ordered", parse_nlohmann_ordered},
        {"parse/nlohmann", parse_nlohmann}, {"parse/simdjson", parse_simdjson},
        {"write/vx", write_vx},       {"write/nlohmann", write_nlohmann},
        {"write/simdjson", write_simdjson},
    };
    // Seven operations on three documents register 21 benchmarks, and each document adds five
    // pairs, with ours first and the peer second.
    for (const auto& d : f.docs) {
        for (const auto& [op, fn] : ops)
            benchmark::RegisterBenchmark(fmt::format("{}/{}", d.name, op).c_str(), fn, d)
                ->Unit(benchmark::kMicrosecond);
        for (const char* peer : {"parse/nlohmann_ordered", "parse/nlohmann", "parse/simdjson"})
            pairs.push_back({d.name + "/parse/vx", fmt::format("{}/{}", d.name, peer)});
        for (const char* peer : {"write/nlohmann", "write/simdjson"})
            pairs.push_back({d.name + "/write/vx", fmt::format("{}/{}", d.name, peer)});
    }
    // Only the graph and the reply are read as records here; docs[0] and docs[2] must keep
    // matching the record types named.
    benchmark::RegisterBenchmark("graph/records/vx", records_read<Graph>, f.docs[0])->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("reply/records/vx", records_read<RunOutcome>, f.docs[2])->Unit(benchmark::kMicrosecond);
    // The peer builds only a generic ordered value, while our side ends with a filled record.
    pairs.push_back({"graph/records/vx", "graph/parse/nlohmann_ordered"});
    pairs.push_back({"reply/records/vx", "reply/parse/nlohmann_ordered"});
    // Sizes are in decimal megabytes, 1,000,000 bytes each.
    for (const auto& d : f.docs) fmt::print("{}: {:.2f} MB\n", d.name, d.text.size() / 1e6);
    bench::RatioReporter reporter(std::move(pairs));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
