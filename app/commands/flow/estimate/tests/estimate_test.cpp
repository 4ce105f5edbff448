// Run estimates from run folders written by the test: which results become
// samples, the median, exact matches on size parameters, devices, titles and
// the memory peak, and the command on a temporary data home.
#include "vx/flow/estimate/estimate.h"

#include "vx/shell/output_dirs.h"
#include "vx/catalog/node_type_builder.h"
#include "vx/graph/graph_json.h"
#include "vx/paths.h"
#include "vx/record.h"
#include "vx/testing/test_home.h"

#include <gtest/gtest.h>

namespace vx::app::flow {
namespace {

namespace fs = std::filesystem;
using records::Graph;
using records::GraphNode;
using records::NodeDevice;
using records::NodeResult;
using records::NodeStatus;
using records::NodeType;

// Checks the estimate end to end by writing real run folders and reading them back. The builders
// make nodes, results and types, write_run stores them as graph.json and result.json, and History
// turns the folders into an estimate for a given list of nodes. Since History collects samples
// anew on each call, a test can change the folders between estimates. The last test goes through
// the command instead, so it also covers the output folder and the node types loaded from a
// kernel.
GraphNode node(std::string id, std::string type, vx::OrderedMap<vx::Json> params = {}) {
    GraphNode n;
    n.id = std::move(id);
    n.type = std::move(type);
    n.params = std::move(params);
    return n;
}

// The defaults describe a result that counts as a sample; tests override status or cached to get
// one that does not.
NodeResult result(std::string id, std::string type, uint64_t ms, NodeStatus status = NodeStatus::succeeded,
                  bool cached = false) {
    NodeResult r;
    r.node_id = std::move(id);
    r.node_type = std::move(type);
    r.status = status;
    r.elapsed_ms = ms;
    r.cached = cached;
    return r;
}

// One run folder: the graph of the nodes and the outcome of the results.
void write_run(const fs::path& root, const std::string& name, const std::vector<GraphNode>& nodes,
               const std::vector<NodeResult>& results) {
    // Nodes and results are written independently, so a run can hold a result for a node its graph
    // lacks.
    Graph g;
    g.nodes = nodes;
    records::RunOutcome o;
    o.execution_id = name;
    o.nodes = results;
    vx::testing::write_file(root / name / "graph.json", graph::graph_to_json_pretty(g));
    vx::testing::write_file(root / name / "result.json", vx::to_json_text_pretty(o));
}

// The seed is there as a parameter that must not affect size matching.
vx::OrderedMap<vx::Json> width(int w) { return {{"width", w}, {"seed", 1}}; }

NodeType type(std::string key, NodeDevice device) {
    auto t = catalog::node_type_new(key, "w", "c", "标题" + key, "类");
    t.device = device;
    return t;
}

struct History : vx::testing::TestHome {
    fs::path runs = root() / "runs";
    // One GPU and one CPU type; any other type name in a test is unknown to the estimate.
    std::vector<NodeType> types = {type("img:gen", NodeDevice::gpu), type("txt:cpu", NodeDevice::cpu)};

    records::GraphEstimate estimate(const std::vector<GraphNode>& nodes,
                                    const NodeWeightFn& weight = nullptr) const {
        Graph g;
        g.nodes = nodes;
        return estimate_graph(g, types, collect_duration_samples(runs), weight);
    }
};

TEST(Estimate, MedianOfTheSamples) {
    History h;
    // With an even count the upper of the two middle values is expected: 1000, 2000, 3000, 4000
    // gives 3000, and 100, 500 gives 500.
    const std::vector<std::pair<std::vector<uint64_t>, uint64_t>> cases = {
        {{1000, 3000, 2000}, 2000}, {{1000, 3000, 2000, 4000}, 3000}, {{500, 100}, 500}, {{7}, 7}};
    for (const auto& [ms, want] : cases) {
        // Later cases have fewer runs, so folders left from the four-run case would add samples to
        // them.
        fs::remove_all(h.runs);
        for (size_t i = 0; i < ms.size(); ++i)
            write_run(h.runs, "run" + std::to_string(i), {node("a", "img:gen")}, {result("a", "img:gen", ms[i])});
        auto e = h.estimate({node("x", "img:gen")});
        ASSERT_EQ(e.nodes.size(), 1u);
        EXPECT_EQ(e.nodes[0].ms, want);
        EXPECT_EQ(e.nodes[0].samples, ms.size());
        EXPECT_EQ(e.total_ms, want);
        EXPECT_EQ(e.known, 1u);
    }
}

TEST(Estimate, OnlyRealSuccessfulRunsOfReadableFoldersCount) {
    History h;
    write_run(h.runs, "good", {node("a", "img:gen")}, {result("a", "img:gen", 100)});
    // The graph is valid here, so each result has to be rejected on its own: cached flag, failed,
    // cancelled, cached status and zero duration.
    write_run(h.runs, "noise", {node("a", "img:gen")},
              {result("a", "img:gen", 9000, NodeStatus::succeeded, true), result("a", "img:gen", 9000, NodeStatus::failed),
               result("a", "img:gen", 9000, NodeStatus::cancelled), result("a", "img:gen", 9000, NodeStatus::cached),
               result("a", "img:gen", 0)});
    write_run(h.runs, "_cache", {node("a", "img:gen")}, {result("a", "img:gen", 9000)});
    write_run(h.runs, "graphs", {node("a", "img:gen")}, {result("a", "img:gen", 9000)});
    write_run(h.runs, "half", {node("a", "img:gen")}, {result("a", "img:gen", 9000)});
    // Overwrites the valid result with JSON that lacks its closing brace, so the whole folder must
    // be dropped.
    vx::testing::write_file(h.runs / "half" / "result.json", R"({"executionId":"half","status":"succeeded")");
    write_run(h.runs, "trailing", {node("a", "img:gen")}, {result("a", "img:gen", 9000)});
    // The object is complete but followed by extra text, which must also make the graph
    // unreadable.
    vx::testing::write_file(h.runs / "trailing" / "graph.json", R"({"nodes":[]} x)");
    write_run(h.runs, "nograph", {node("a", "img:gen")}, {result("a", "img:gen", 9000)});
    fs::remove(h.runs / "nograph" / "graph.json");
    // A plain file beside the run folders must be passed over without ending the scan.
    vx::testing::write_file(h.runs / "stray.json", "{}");

    auto e = h.estimate({node("x", "img:gen")});
    // One stray 9000 would already show, as the median of 100 and 9000 is 9000. A stray zero would
    // leave the median at 100, which is why the sample count is checked too.
    EXPECT_EQ(e.nodes[0].ms, 100u);
    EXPECT_EQ(e.nodes[0].samples, 1u);
}

TEST(Estimate, SameSizeParametersArePreferred) {
    History h;
    write_run(h.runs, "r1", {node("a", "img:gen", width(512))}, {result("a", "img:gen", 1000)});
    write_run(h.runs, "r2", {node("a", "img:gen", width(512))}, {result("a", "img:gen", 1200)});
    write_run(h.runs, "r3", {node("a", "img:gen", width(1024))}, {result("a", "img:gen", 5000)});
    // A result whose node is not in its graph counts for the type only.
    write_run(h.runs, "r4", {}, {result("gone", "img:gen", 7000)});

    // The first node differs from r3 in seed and parameter order but shares width 1024, so it must
    // match exactly. Width 640 was never run and falls back to the type.
    auto e = h.estimate({node("big", "img:gen", {{"seed", 9}, {"width", 1024}}), node("odd", "img:gen", width(640))});
    EXPECT_TRUE(e.nodes[0].exact);
    EXPECT_EQ(e.nodes[0].ms, 5000u);
    EXPECT_EQ(e.nodes[0].samples, 1u);
    EXPECT_FALSE(e.nodes[1].exact);
    EXPECT_EQ(e.nodes[1].samples, 4u);
    // The type has samples 1000, 1200, 5000 and 7000, and the upper middle one is 5000.
    EXPECT_EQ(e.nodes[1].ms, 5000u);
    EXPECT_EQ(e.total_ms, 10000u);
}

TEST(Estimate, DevicesTitlesAndMemoryPeak) {
    History h;
    auto disabled = node("off", "txt:cpu");
    // Disabled nodes are still estimated, so this one brings the CPU count to two.
    disabled.enabled = false;
    auto cloud = node("sky", "img:gen");
    // Overrides the GPU device of the type, moving the node to the cloud count.
    cloud.device = NodeDevice::cloud;
    const std::vector<GraphNode> nodes = {node("g1", "img:gen", width(6)), node("g2", "img:gen", width(10)),
                                          node("c", "txt:cpu", width(20)), node("u", "who:knows"), disabled, cloud};
    // The weight stands in for the model files on disk: the width in GB.
    auto weight = [](const NodeType&, const vx::Json& params) -> std::optional<double> {
        if (!params.contains("width")) return std::nullopt;
        return params["width"].get<double>();
    };
    auto e = h.estimate(nodes, weight);
    // The GPU nodes weigh 6 and 10. The CPU node's 20 is larger but must not raise the peak.
    EXPECT_EQ(e.peak_vram_gb, 10.0);
    EXPECT_EQ(e.gpu_count, 3u);  // g1, g2 and the unknown type
    EXPECT_EQ(e.cpu_count, 2u);
    EXPECT_EQ(e.cloud_count, 1u);
    // No run was written, so the missing folder yields no samples and all six nodes stay without a
    // time.
    EXPECT_EQ(e.unknown, 6u);
    EXPECT_EQ(e.known, 0u);
    EXPECT_EQ(e.total_ms, 0u);
    // A CPU node still reports its own weight, although the peak leaves it out.
    EXPECT_EQ(e.nodes[2].vram_gb, 20.0);
    EXPECT_EQ(e.nodes[0].title, "标题img:gen");
    EXPECT_EQ(e.nodes[3].title, "who:knows");
    EXPECT_EQ(e.nodes[3].device, NodeDevice::gpu);
    // The weight function is not called for an unknown type, so there is no value.
    EXPECT_FALSE(e.nodes[3].vram_gb.has_value());
    EXPECT_EQ(e.nodes[4].device, NodeDevice::cpu);

    // Comparisons with NaN are false, so a NaN taken as the first maximum could never be replaced.
    // Placing it first checks that the peak still becomes 4.
    auto nan_first = [](const NodeType&, const vx::Json& params) -> std::optional<double> {
        return params.contains("width") ? std::optional<double>(params["width"].get<double>()) : std::nan("");
    };
    EXPECT_EQ(h.estimate({node("n", "img:gen"), node("g", "img:gen", width(4))}, nan_first).peak_vram_gb, 4.0);
}

TEST(Estimate, CommandReadsTheFlowOutputFolder) {
    vx::testing::TestHome home;
    vx::paths::testing::reset();
    write_run(flow_output_dir(), "exec-1", {node("p", "core:preview")}, {result("p", "core:preview", 40)});
    // This run lies in the temporary folder; if it were read, the estimate would show 9000 and two
    // samples instead of 40 and one.
    write_run(flow_tmp_dir(), "exec-2", {node("p", "core:preview")}, {result("p", "core:preview", 9000)});
    kernel::Kernel k;
    Graph g;
    g.nodes = {node("view", "core:preview")};
    auto reply = commands::flow_estimate(k, g);
    // Runs before the assertions because a failed ASSERT_TRUE leaves the test at once and would
    // skip it.
    vx::paths::testing::reset();
    ASSERT_TRUE(reply.has_value());
    // Comparing the whole text pins field names and order, and that a missing weight is written as
    // null while the peak is 0.0. The title and CPU device come from the loaded node type, as the
    // graph sets neither.
    EXPECT_EQ(vx::json::write(*reply), R"({"totalMs":40,"nodes":[{"nodeId":"view","nodeType":"core:preview",)"
                                       R"("title":"预览图像","ms":40,"samples":1,"exact":true,"device":"cpu","vramGb":null}],)"
                                       R"("known":1,"unknown":0,"peakVramGb":0.0,"gpuCount":0,"cpuCount":1,"cloudCount":0})");
}

}  // namespace
}  // namespace vx::app::flow
