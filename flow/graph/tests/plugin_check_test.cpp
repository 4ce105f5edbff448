// The plugin manifest gate: the order of its rules, the memory limit at its
// edge, and the node-type record built from each declared node.
#include "vx/graph/plugin_check.h"

#include <gtest/gtest.h>

namespace vx::graph {
namespace {

using records::ModelEntry;
using records::NodeDevice;
using records::NodeMode;
using records::PluginManifest;
using records::PluginNode;

// The title is derived from the capability, so a test can tell the two apart in the built record:
// "draw" gives "T draw".
PluginNode plugin_node(std::string capability, uint64_t vram_mb = 0) {
    PluginNode n;
    n.capability = std::move(capability);
    n.title = "T " + n.capability;
    n.vram_mb = vram_mb;
    return n;
}

ModelEntry model(std::string id, uint64_t vram_mb = 0) {
    ModelEntry m;
    m.id = std::move(id);
    m.title = m.id;
    m.vram_mb = vram_mb;
    return m;
}

// This is the smallest manifest that passes: a name and a command, with no nodes or models. Each
// test then breaks or extends one part of it.
PluginManifest manifest(std::string name = "demo") {
    PluginManifest m;
    m.name = std::move(name);
    m.runtime.command = {"python3", "worker.py"};
    return m;
}

// Most of these manifests break a rule and also hold something a later rule looks at, so the error
// returned shows which check ran first.
TEST(PluginCheck, RefusalsComeInRuleOrder) {
    struct Case {
        const char* what;
        PluginManifest m;
        std::string error;
    };
    // The name is made of a space, a tab and a full-width space, so blankness can't be tested on
    // ASCII spaces alone. The command is empty too, and the name must still be the one reported.
    auto blank = manifest(" \t\u3000");
    blank.runtime.command.clear();
    auto no_command = manifest();
    no_command.runtime.command.clear();
    no_command.models = {model("big", 20000)};
    // The limit is inclusive: 14336 passes and 14337 is refused. The message must name the second
    // model, which shows that the first one got through.
    auto big_model = manifest();
    big_model.models = {model("ok", 14336), model("big", 14337)};
    // The model sits exactly on the limit and the first node is small, so the refusal can only
    // come from the second node.
    auto big_node = manifest();
    big_node.nodes = {plugin_node("first", 100), plugin_node("second", 20000)};
    big_node.models = {model("m", 14336)};
    const Case cases[] = {
        {"blank name before empty command", blank, "插件清单缺少 name"},
        {"command before model memory", no_command, "插件「demo」的 runtime.command 为空（需要 [程序, 参数...]）"},
        {"model above the limit", big_model, "插件「demo」的模型 big 声明显存 14337MB，超过单模型上限 14336MB（硬规则）"},
        {"second node above the limit", big_node,
         "插件「demo」的节点 second 声明显存 20000MB，超过单模型上限 14336MB（硬规则）"},
    };
    for (const auto& c : cases) {
        auto r = check_plugin_manifest(c.m);
        ASSERT_FALSE(r.has_value()) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
    }
}

TEST(PluginCheck, NodesBecomeNodeTypesInOrder) {
    // The spaces round the name are deliberate. The blank check looks past them, but the key, the
    // worker and the model prefix keep the name untrimmed, as in " demo :draw".
    auto m = manifest(" demo ");
    m.models = {model("m1", 14336), model("m2")};
    auto a = plugin_node("draw", 14336);
    // A category of spaces only counts as not given and is replaced by the default "插件".
    a.category = "  ";
    a.device = NodeDevice::gpu;
    a.cacheable = false;
    // Only ids declared in this manifest's own models get the plugin prefix: m1 becomes " demo
    // /m1", while flux-vae is not declared here and stays bare. The order of the list is kept.
    a.requires_models = {"m1", "flux-vae", "m2"};
    a.inputs = {{"in", "输入", records::PortType::image, true}};
    // "z" stands before "a" so that the text comparison below would catch a schema whose
    // properties had been sorted.
    a.params = vx::json::parse(R"({"type":"object","properties":{"z":{},"a":{}}})").value();
    auto b = plugin_node("speak");
    b.category = "视频";
    auto c = plugin_node("far");
    // A cloud node ends up with the same device list as a gpu node, cpu and gpu; cloud itself is
    // not offered.
    c.device = NodeDevice::cloud;
    m.nodes = {a, b, c};

    auto r = check_plugin_manifest(m);
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(r->size(), 3u);
    const auto& t = (*r)[0];
    EXPECT_EQ(t.key, " demo :draw");
    EXPECT_EQ(t.worker, " demo ");
    EXPECT_EQ(t.capability, "draw");
    EXPECT_EQ(t.title, "T draw");
    EXPECT_EQ(t.category, "插件");
    EXPECT_EQ(t.tier, records::NodeTier::basic);
    EXPECT_EQ(t.devices, (std::vector<NodeDevice>{NodeDevice::cpu, NodeDevice::gpu}));
    EXPECT_EQ(t.mode, NodeMode::session);
    EXPECT_EQ(t.inputs, a.inputs);
    EXPECT_EQ(vx::json::write(t.params), R"({"type":"object","properties":{"z":{},"a":{}}})");
    EXPECT_FALSE(t.cacheable);
    EXPECT_FALSE(t.is_output);
    EXPECT_FALSE(t.expandable);
    EXPECT_EQ(t.requires_models, (std::vector<std::string>{" demo /m1", "flux-vae", " demo /m2"}));

    EXPECT_EQ((*r)[1].category, "视频");
    EXPECT_EQ((*r)[1].tier, records::NodeTier::basic);
    EXPECT_EQ((*r)[1].devices, (std::vector<NodeDevice>{NodeDevice::cpu}));
    EXPECT_EQ((*r)[2].devices, (std::vector<NodeDevice>{NodeDevice::cpu, NodeDevice::gpu}));
}

// The mode is matched byte for byte, without folding case or dropping the hyphen; other text, even
// the empty string, gives a session type and no error.
TEST(PluginCheck, OnlyExactlyOneshotMakesOneShotTypes) {
    const std::pair<const char*, NodeMode> cases[] = {
        {"oneshot", NodeMode::oneshot}, {"Oneshot", NodeMode::session}, {"one-shot", NodeMode::session},
        {"session", NodeMode::session}, {"", NodeMode::session}};
    for (const auto& [mode, want] : cases) {
        auto m = manifest();
        m.mode = mode;
        // Two nodes show that the manifest's mode reaches each node type and not just the first.
        m.nodes = {plugin_node("a"), plugin_node("b")};
        auto r = check_plugin_manifest(m);
        ASSERT_TRUE(r.has_value());
        for (const auto& t : *r) EXPECT_EQ(t.mode, want) << mode;
    }
}

TEST(PluginCheck, ManifestWithoutNodesPasses) {
    auto r = check_plugin_manifest(manifest());
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
}

}  // namespace
}  // namespace vx::graph
