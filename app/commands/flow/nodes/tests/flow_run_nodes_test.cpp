// Whole runs through flow_run (vx::app::invoke) on real files: an image
// loader feeding a character sheet, a cell cut from it, a mask dilated by
// ffmpeg and measured, and two nodes of a plugin whose worker is the
// stand-in, sharing one process that the run's end shuts down.
#include "vx/dispatch/dispatch.h"
#include "vx/dispatch/invoke.h"
#include "vx/flow/nodes/pixels.h"
#include "vx/kernel/kernel.h"
#include "vx/paths.h"
#include "vx/shell/output_dirs.h"
#include "vx/standin/standin_testing.h"
#include "vx/testing/test_home.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace fs = std::filesystem;
using namespace vx::app;

namespace {

// One role name picks both the executable written into the manifest and the record read back, so
// the events counted below come from the process the plugin started.
constexpr std::string_view kPlugin = "vexlume-plugin-standin";

// Keeps the order of the record, which the checks on the first, second and third stdin line rely
// on. An entry without an event key reads as "".
std::vector<vx::Json> record_events(std::string_view event) {
    std::vector<vx::Json> out;
    for (auto& e : vx::standin::read_record(kPlugin))
        if (e.value("event", "") == event) out.push_back(e);
    return out;
}

// The home is declared before the kernel, so it is built first and destroyed last.
struct FlowRunNodes : ::testing::Test {
    vx::testing::TestHome home;
    vx::kernel::Kernel kernel;

    void SetUp() override {
        vx::paths::testing::reset();
        // If this fails, gtest skips the test body but still calls TearDown.
        ASSERT_TRUE(kernel.init());
        restart_dispatcher(kernel);
    }
    void TearDown() override {
        // TearDown runs before the members are destroyed, so the dispatcher is stopped while the
        // kernel it was given still exists.
        stop_dispatcher();
        vx::paths::testing::reset();
    }
};

TEST_F(FlowRunNodes, SheetCellMaskAndPluginNodesRunEndToEnd) {
    // A 600 × 900 black view with a white figure.
    vx::app::flow::pixels::Image view = vx::app::flow::pixels::Image::filled(600, 900, {0, 0, 0, 255});
    // White covers columns 200 to 399 and rows 100 to 799, a figure of 200 × 700. Three channels
    // are filled; alpha keeps its 255.
    for (int y = 100; y < 800; ++y)
        for (int x = 200; x < 400; ++x) std::fill_n(view.at(x, y), 3, 255);
    const fs::path view_path = home.root() / "view.png";
    ASSERT_TRUE(vx::app::flow::pixels::write_png(view_path, view));

    // Doubled braces are fmt's escapes, so the single pair left takes the executable's path. The
    // name and the capability together form the type demo:stamp that the graph uses.
    const std::string manifest = fmt::format(
        R"({{"name":"demo","version":"1.0","runtime":{{"command":["{}"]}},"nodes":[{{"capability":"stamp","title":"盖章",
            "inputs":[{{"name":"input","label":"入","type":"image","required":true}}],
            "outputs":[{{"name":"out","label":"出","type":"image","required":true}}]}}]}})",
        vx::standin::role_exe(kPlugin).string());
    vx::testing::write_file(home.data_home() / "plugins" / "demo" / "plugin.json", manifest);

    // The dilated mask feeds two branches, the measuring one and the plugin one. The edge from p1
    // to p2 fixes the order of the two stamps, which the recorded lines are checked against.
    auto graph = vx::json::parse(fmt::format(R"({{"nodes":[
        {{"id":"src","type":"core:image","params":{{"path":"{}"}}}},
        {{"id":"sheet","type":"image:image.sheet","params":{{}}}},
        {{"id":"cell","type":"image:image.cell","params":{{"cell":1,"cols_top":1}}}},
        {{"id":"dil","type":"mask:mask.dilate","params":{{"radius":3}}}},
        {{"id":"box","type":"mask:mask.bbox","params":{{"pad":0}}}},
        {{"id":"p1","type":"demo:stamp","params":{{"text":"one"}}}},
        {{"id":"p2","type":"demo:stamp","params":{{"text":"two"}}}},
        {{"id":"show","type":"core:preview","params":{{}}}},
        {{"id":"show2","type":"core:preview","params":{{}}}}],
      "edges":[
        {{"from":"src","from_port":"image","to":"sheet","to_port":"b1"}},
        {{"from":"sheet","from_port":"image","to":"cell","to_port":"image"}},
        {{"from":"cell","from_port":"image","to":"dil","to_port":"mask"}},
        {{"from":"dil","from_port":"mask","to":"box","to_port":"mask"}},
        {{"from":"dil","from_port":"mask","to":"p1","to_port":"input"}},
        {{"from":"p1","from_port":"out","to":"p2","to_port":"input"}},
        {{"from":"box","from_port":"bbox","to":"show","to_port":"value"}},
        {{"from":"p2","from_port":"out","to":"show2","to_port":"value"}}]}})",
                                             view_path.string()))
                     .value();
    auto outcome = invoke("flow_run", {{"graph", graph}, {"executionId", "nodes-e2e"}});
    ASSERT_TRUE(outcome) << outcome.error();
    // A reply alone does not prove that the nodes ran, so the status is checked before any output
    // is read.
    ASSERT_EQ((*outcome)["status"], "succeeded") << outcome->dump();

    std::map<std::string, vx::Json> outputs;
    // Keyed by node id, so the checks do not depend on the order of nodes in the reply.
    for (const auto& n : (*outcome)["nodes"]) outputs[n["nodeId"].get<std::string>()] = n["outputs"];
    const fs::path artifacts = flow_output_dir() / "nodes-e2e" / "artifacts";
    for (auto [id, port] : {std::pair{"sheet", "image"}, {"cell", "image"}, {"dil", "mask"}, {"box", "mask"}}) {
        const fs::path p = outputs[id][port].get<std::string>();
        EXPECT_EQ(p.parent_path(), artifacts) << id;
        EXPECT_TRUE(fs::is_regular_file(p)) << id;
    }
    // The cell is the figure cut out of the board and trimmed; dilation adds
    // 3 pixels on every side of its white part, which bbox measures.
    auto cell = vx::app::flow::pixels::load_rgba(outputs["cell"]["image"].get<std::string>());
    ASSERT_TRUE(cell);
    // The bounds start inside out, so the first white pixel sets all four. With no white pixel x1
    // stays -1, which the assertion after the loop catches.
    int x0 = cell->width, y0 = cell->height, x1 = -1, y1 = -1;
    for (int y = 0; y < cell->height; ++y)
        for (int x = 0; x < cell->width; ++x)
            if (cell->at(x, y)[0] >= 128) x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
    ASSERT_GE(x1, 0);
    auto box = vx::json::parse(outputs["box"]["bbox"].get<std::string>()).value();
    EXPECT_EQ(box["iw"], cell->width);
    // With white in columns 10 to 59, x is 7 and w is 59 - 10 + 1 + 6 = 56. This needs at least 3
    // pixels of margin around the figure, since dilation cannot grow past the image's edge.
    EXPECT_EQ(box["x"], x0 - 3);
    EXPECT_EQ(box["y"], y0 - 3);
    EXPECT_EQ(box["w"], x1 - x0 + 1 + 6);
    EXPECT_EQ(box["h"], y1 - y0 + 1 + 6);
    EXPECT_EQ(outputs["show"]["out"], outputs["box"]["bbox"]);

    // Both plugin nodes ran on one stand-in process, shut down at the run's end.
    EXPECT_EQ(fs::path(outputs["p2"]["out"].get<std::string>()).parent_path(), artifacts);
    EXPECT_EQ(record_events("start").size(), 1u);
    auto lines = record_events("stdin");
    // One line for each stamp node, then the shutdown.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["line"]["cmd"], "stamp");
    EXPECT_EQ(lines[0]["line"]["input"], outputs["dil"]["mask"]);
    EXPECT_EQ(lines[1]["line"]["text"], "two");
    EXPECT_EQ(lines[2]["line"], vx::Json({{"cmd", "shutdown"}}));
    // Unlike operator[], at(0) throws when no exit was recorded, so a worker that never ended
    // fails the test.
    EXPECT_EQ(record_events("exit").at(0)["code"], 0);
}

}  // namespace
