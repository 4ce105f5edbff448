// The plugin, node-type, validation, graph check and estimate commands as
// the front end calls them: by name, with JSON arguments, through the
// dispatcher, on a data home with one plugin folder.
#include "plugin_fixture.h"
#include "vx/dispatch/dispatch.h"
#include "vx/dispatch/invoke.h"
#include "vx/catalog/builtin_node_types.h"

#include <gtest/gtest.h>

namespace vx::app::flow {
namespace {

// Calls the flow commands by name on a kernel whose data home holds a good plugin, demo, and one
// whose manifest is the unfinished JSON "[". SetUp writes both folders before it builds the kernel
// and starts the dispatcher on it; TearDown stops the dispatcher while home and kernel are still
// alive. One graph with a node of either plugin then goes through validation, graph check and
// estimate.
struct Commands : ::testing::Test {
    fixture::PluginHome home;
    vx::kernel::Kernel kernel;
    void SetUp() override {
        home.add_plugin("demo", fixture::manifest("demo", {"make"}));
        home.add_plugin("broken", "[");
        kernel = home.kernel();
        restart_dispatcher(kernel);
    }
    void TearDown() override { stop_dispatcher(); }
};

TEST_F(Commands, AnswerThroughTheDispatcher) {
    auto plugins = invoke("flow_list_plugins", Json::object());
    ASSERT_TRUE(plugins) << plugins.error();
    ASSERT_EQ(plugins->size(), 2u);
    // Rows are sorted by name, not by the order in which SetUp wrote the folders.
    EXPECT_EQ((*plugins)[0]["name"], "broken");
    EXPECT_EQ((*plugins)[0]["ok"], false);
    EXPECT_EQ(vx::json::write((*plugins)[1]["node_types"]), R"(["demo:make"])");

    auto types = invoke("flow_list_node_types", Json::object());
    ASSERT_TRUE(types) << types.error();
    // The one extra type is demo:make; the broken manifest adds none.
    EXPECT_EQ(types->size(), catalog::builtin_node_types().size() + 1);
    EXPECT_EQ(types->back()["key"], "demo:make");

    const Json graph = vx::json::parse(R"({"graph":{"nodes":[{"id":"a","type":"broken:x"},{"id":"b","type":"demo:make"}]}})").value();
    auto issues = invoke("flow_validate", graph);
    ASSERT_TRUE(issues) << issues.error();
    EXPECT_EQ((*issues)[0]["message"], "未知节点类型：broken:x");

    auto check = invoke("flow_check_graph", graph);
    ASSERT_TRUE(check) << check.error();
    EXPECT_EQ((*check)["plugins_ok"], Json::array({"demo"}));
    EXPECT_EQ((*check)["plugins_missing"][0]["status"], "broken");
    EXPECT_EQ((*check)["ok"], false);

    auto estimate = invoke("flow_estimate", graph);
    ASSERT_TRUE(estimate) << estimate.error();
    EXPECT_EQ((*estimate)["unknown"], 2);

    // Without a "graph" key the call is an error, not a check of an empty graph.
    auto refused = invoke("flow_validate", Json::object());
    EXPECT_FALSE(refused.has_value());
}

}  // namespace
}  // namespace vx::app::flow
