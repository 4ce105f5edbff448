// Plugin manifests read from real folders: the reader's strictness, which
// folders and setting entries are looked at and in what order, the report
// row of each manifest, the node types in use and validation against them.
#include "vx/flow/plugins/plugins.h"

#include "plugin_fixture.h"
#include "vx/catalog/builtin_node_types.h"
#include "vx/graph/plugin_check.h"

#include "vx/log.h"
#include "vx/testing/log_capture.h"

#include <gtest/gtest.h>

#include <mutex>

namespace vx::app::flow {
namespace {

namespace fs = std::filesystem;
using fixture::manifest;
using fixture::PluginHome;
using records::NodeDevice;

// Tests the path from a manifest's bytes to the node types in use: parsing, collecting files from
// the plugin folders and the setting, reporting a status row for each, and merging the good ones
// with the built-in types. A manifest that cannot be used becomes a failure row and does not stop
// the others from loading. The tests write real folders and load them again through the kernel or
// a given data home, then compare order, names and error texts. The nesting helper builds arrays
// of a chosen depth for the reader's limit.
std::string nest(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(PluginManifestReader, StrictShapes) {
    const std::string head = R"({"name":"p","runtime":{"command":["w"]}})";
    // Cuts the closing brace off head, adds a nodes array with the given extra keys and closes the
    // object again.
    auto with_node = [&](std::string node_keys) {
        return head.substr(0, head.size() - 1) + R"(,"nodes":[{"capability":"c","title":"T")" + node_keys + "}]}";
    };
    struct Case {
        std::string bytes;
        std::string error;  // empty: reads
    };
    // Unknown keys are skipped even when repeated, but a repeated known key is an error, and null
    // is not the same as leaving version out. Skipped values still count for depth: with the outer
    // object, 126 arrays make 127 levels and read, while 127 make 128 and are refused. An empty
    // command reads here and is turned down later, when the plugin is loaded.
    const Case cases[] = {
        {with_node(R"(,"vram_mb":-1)"), "invalid value: integer `-1`"},
        {with_node(R"(,"vram_mb":1.5)"), "invalid type: floating point `1.5`"},
        {with_node(R"(,"vram_mb":14337)"), ""},
        {with_node(R"(,"device":"GPU")"), "unknown variant `GPU`"},
        {with_node(R"(,"device":{"gpu":null})"), ""},
        {with_node(R"(,"device":"cloud")"), ""},
        {R"({"name":"p","version":null,"runtime":{"command":["w"]}})", "invalid type: null"},
        {R"({"name":"p","name":"q","runtime":{"command":["w"]}})", "duplicate field `name`"},
        {R"({"name":"p","x":1,"x":2,"runtime":{"command":["w"]}})", ""},
        {R"({"name":"p","junk":)" + nest(126) + R"(,"runtime":{"command":["w"]}})", ""},
        {R"({"name":"p","junk":)" + nest(127) + R"(,"runtime":{"command":["w"]}})", "recursion limit exceeded"},
        {head + " \n\r\t", ""},
        {head + " {}", "trailing characters"},
        {"\xEF\xBB\xBF" + head, " at line 1 column 1"},
        {R"(["p","1.0","oneshot",["python",["w"]]])", ""},
        {R"([])", "invalid length 0, expected struct PluginManifest with 6 elements"},
        {R"({"name":"p","runtime":{"command":[]}})", ""},
    };
    for (const auto& c : cases) {
        auto r = parse_plugin_manifest(c.bytes);
        if (c.error.empty()) {
            EXPECT_TRUE(r.has_value()) << c.bytes << "\n" << (r ? "" : r.error());
        } else {
            ASSERT_FALSE(r.has_value()) << c.bytes;
            EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
            // Every error must give a position, so that a manifest's author can find the spot.
            EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
        }
    }
    auto gpu = parse_plugin_manifest(with_node(R"(,"device":{"gpu":null},"cacheable":false)"));
    ASSERT_TRUE(gpu);
    EXPECT_EQ(gpu->nodes[0].device, NodeDevice::gpu);
    EXPECT_FALSE(gpu->nodes[0].cacheable);
    // A node without params gets the empty schema, not a null value.
    EXPECT_EQ(gpu->nodes[0].params, empty_params_schema());
    // The array form fills the fields by position: name, version, mode, runtime, with runtime
    // itself as kind and command. The trailing nodes and models may be left out.
    auto array = parse_plugin_manifest(R"(["p","1.0","oneshot",["python",["w"]]])");
    ASSERT_TRUE(array);
    EXPECT_EQ(array->runtime.kind, "python");
    EXPECT_EQ(array->mode, "oneshot");
}

TEST(PluginLoading, NothingInstalledGivesTheBuiltInsOnly) {
    PluginHome home;
    auto k = home.kernel();
    EXPECT_TRUE(load_plugin_manifests(k).loaded.empty());
    EXPECT_EQ(vx::json::write(*commands::flow_list_plugins(k)), "[]");
    // Compares the whole list, so built-in types must come through unchanged and in order.
    EXPECT_EQ(load_node_types(k), catalog::builtin_node_types());
}

TEST(PluginLoading, FoldersAreFilteredAndSortedBeforeTheSetting) {
    PluginHome home;
    home.add_plugin("b", manifest("b", {"one"}));
    home.add_plugin("A", manifest("A", {"x", "y"}));
    // Folders whose names start with an underscore or a dot are skipped, although their manifests
    // are valid.
    home.add_plugin("_fixture", manifest("hidden", {"z"}));
    home.add_plugin(".git", manifest("git", {"z"}));
    fs::create_directories(home.plugins() / "demo");            // no manifest: no row
    fs::create_directories(home.plugins() / "dir" / "plugin.json");  // a folder is not a manifest
    vx::testing::write_file(home.data_home() / "extra" / "a.json", manifest("extra", {"e"}));

    // "\\n" is the TOML escape of a line feed.
    auto k = home.kernel("extra/a.json, plugins/b/plugin.json;\\nplugins/A/./plugin.json");
    auto load = load_plugin_manifests(k);
    ASSERT_EQ(load.loaded.size(), 3u);
    EXPECT_EQ(load.loaded[0].manifest.name, "A");
    EXPECT_EQ(load.loaded[1].manifest.name, "b");
    EXPECT_EQ(load.loaded[2].manifest.name, "extra");
    EXPECT_EQ(load.loaded[2].folder, home.data_home() / "extra");
    EXPECT_TRUE(load.failures.empty());

    auto types = load_node_types(k);
    const size_t n = catalog::builtin_node_types().size();
    ASSERT_EQ(types.size(), n + 4);
    // Plugin types follow the built-in ones in load order, and a plugin's own nodes keep their
    // manifest order. The setting's plugin comes last, as it was loaded last.
    EXPECT_EQ(types[n].key, "A:x");
    EXPECT_EQ(types[n + 1].key, "A:y");
    EXPECT_EQ(types[n + 2].key, "b:one");
    EXPECT_EQ(types[n + 3].key, "extra:e");

    auto rows = plugin_status_rows(load);
    ASSERT_EQ(rows.size(), 3u);
    // The fixture's manifest names no mode, so "session" is the default that shows here.
    EXPECT_EQ(vx::to_json_text(rows[2]),
              R"({"name":"extra","path":"extra/plugin.json","version":"1.0","ok":true,"error":null,)"
              R"("mode":"session","command":["python3","w.py"],"node_types":["extra:e"]})");
}

TEST(PluginLoading, SettingSplitsAtSeparatorsAndKeepsAbsolutePaths) {
    PluginHome home;
    const auto outside = home.root() / "outside";
    vx::testing::write_file(outside / "p" / "plugin.json", manifest("far"));
    const std::string abs = (outside / "p" / "plugin.json").string();
    // Spaces separate entries as well, so a path containing a space cannot be given in this
    // setting.
    auto load = load_plugin_manifests_at(home.data_home(), "missing/x.json " + abs + " my plugin.json");
    auto rows = plugin_status_rows(load);
    ASSERT_EQ(rows.size(), 4u);
    // "my plugin.json" is two entries, both in the data home's own folder.
    const std::string home_name = home.data_home().filename().string();
    // A manifest that fails to load has no name to show, so the row takes the name of the folder
    // it lies in. Rows are sorted by name and then by path, which puts "my" before "plugin.json".
    EXPECT_EQ(rows[0].name, home_name);
    EXPECT_EQ(rows[0].path, "my");
    EXPECT_EQ(rows[1].name, home_name);
    EXPECT_EQ(rows[1].path, "plugin.json");
    EXPECT_EQ(rows[2].name, "far");
    EXPECT_EQ(rows[2].path, abs);
    EXPECT_TRUE(rows[2].ok);
    EXPECT_EQ(rows[3].name, "missing");
    EXPECT_EQ(rows[3].path, "missing/x.json");
    EXPECT_TRUE(rows[3].error->starts_with("清单读取失败：")) << *rows[3].error;
    // A bare file name has no folder to take a name from, hence the question mark.
    EXPECT_EQ(plugin_error_row("plugin.json", home.data_home(), "e").name, "?");
}

TEST(PluginLoading, BrokenManifestsBecomeFailureRows) {
    PluginHome home;
    home.add_plugin("bad-json", "{\"name\":");
    home.add_plugin("no-command", R"({"name":"nc","runtime":{"command":[]}})");
    // The JSON is well formed, but 20000 MB exceeds the limit of 14336 MB for one model, so the
    // failure comes from the check after parsing.
    home.add_plugin("too-big", manifest("big", {}, R"(,"models":[{"id":"m","title":"M","vram_mb":20000}])"));
    home.add_plugin("ok", manifest("dup", {"x"}));
    home.add_plugin("dup", manifest("dup", {"x"}, R"(,"mode":"oneshot")"));
    auto k = home.kernel();
    // Held in an optional so that capturing can end right after the load, before the checks and
    // the later load_node_types call log anything more.
    auto capture = std::make_optional<vx::testing::LogCapture>(vx::log::Filter::parse("warn"));
    auto load = load_plugin_manifests(k);
    const std::string log = capture->text();
    capture.reset();
    ASSERT_EQ(load.loaded.size(), 2u);
    ASSERT_EQ(load.failures.size(), 3u);
    const std::string bad = (home.plugins() / "bad-json" / "plugin.json").string();
    EXPECT_NE(log.find("[flow] 跳过插件 " + bad + "：清单解析失败："), std::string::npos) << log;
    EXPECT_NE(log.find("：插件「nc」的 runtime.command 为空"), std::string::npos) << log;

    auto rows = plugin_status_rows(load);
    std::vector<std::string> order;
    for (const auto& r : rows) order.push_back(r.name + (r.ok ? "+" : "-"));
    // Failed manifests go by folder name, even where the manifest could be parsed: the one named
    // nc appears as no-command and big as too-big. Good and failed rows are sorted together.
    EXPECT_EQ(order, (std::vector<std::string>{"bad-json-", "dup+", "dup+", "no-command-", "too-big-"}));
    EXPECT_TRUE(rows[0].error->starts_with("清单解析失败：")) << *rows[0].error;
    EXPECT_NE(rows[0].error->find(" at line 1 column "), std::string::npos);
    EXPECT_EQ(rows[0].path, "plugins/bad-json/plugin.json");
    EXPECT_EQ(rows[0].version, "");
    EXPECT_EQ(rows[0].mode, "");
    EXPECT_TRUE(rows[0].command.empty() && rows[0].node_types.empty());
    EXPECT_EQ(rows[1].mode, "oneshot");  // folder "dup" sorts before "ok"
    EXPECT_EQ(rows[2].mode, "session");
    EXPECT_EQ(*rows[3].error, "插件「nc」的 runtime.command 为空（需要 [程序, 参数...]）");
    EXPECT_EQ(*rows[4].error, "插件「big」的模型 m 声明显存 20000MB，超过单模型上限 14336MB（硬规则）");

    // Both plugins of one name offer "dup:x"; both are listed.
    auto types = load_node_types(k);
    EXPECT_EQ(std::count_if(types.begin(), types.end(), [](const auto& t) { return t.key == "dup:x"; }), 2);
}

TEST(PluginLoading, ChangesShowUpAtTheNextCall) {
    PluginHome home;
    auto k = home.kernel();
    auto path = home.add_plugin("p", manifest("p", {"a"}));
    // The same kernel is used throughout, so each call has to read the folders afresh; a list kept
    // from an earlier call would still show p:a after the rewrite.
    EXPECT_EQ(load_node_types(k).back().key, "p:a");
    vx::testing::write_file(path, manifest("p", {"b"}));
    EXPECT_EQ(load_node_types(k).back().key, "p:b");
    fs::remove_all(home.plugins());
    EXPECT_EQ(load_node_types(k).size(), catalog::builtin_node_types().size());
}

TEST(PluginCommands, ListingAndValidation) {
    PluginHome home;
    home.add_plugin("p", manifest("p", {"a"}));
    auto k = home.kernel();
    auto listed = commands::flow_list_node_types(k);
    ASSERT_TRUE(listed);
    ASSERT_TRUE(listed->is_array());
    EXPECT_EQ(listed->back()["key"], "p:a");
    EXPECT_EQ(listed->back()["category"], "插件");
    EXPECT_EQ(listed->front()["key"], catalog::builtin_node_types().front().key);
    // Fixes the number of keys in a listed type, so adding or dropping a field shows up here.
    EXPECT_EQ(listed->back().size(), 17u);

    records::Graph g;
    g.nodes.push_back({"n1", "nobody:here", {}, true, std::nullopt, 0, std::nullopt});
    g.nodes.push_back({"n2", "p:a", {}, true, std::nullopt, 0, std::nullopt});
    auto issues = commands::flow_validate(k, g);
    ASSERT_TRUE(issues);
    // The second flag starts true and falls if any message mentions p:a. Other findings about the
    // graph are allowed, since only the recognition of the types is tested.
    bool unknown = false, plugin_known = true;
    for (const auto& i : *issues) {
        if (i["message"] == "未知节点类型：nobody:here" && i["level"] == "error" && i["node"] == "n1") unknown = true;
        if (i["message"].get<std::string>().find("p:a") != std::string::npos) plugin_known = false;
    }
    EXPECT_TRUE(unknown) << vx::json::write(*issues);
    EXPECT_TRUE(plugin_known) << vx::json::write(*issues);
}

TEST(RelativeSlashPath, InsideAndOutsideTheBase) {
    EXPECT_EQ(relative_slash_path("/h/data/plugins/a/plugin.json", "/h/data"), "plugins/a/plugin.json");
    EXPECT_EQ(relative_slash_path("/h/data/plugins/a/plugin.json", "/h/data/"), "plugins/a/plugin.json");
    // "/h/database" begins with the same characters as "/h/data" but is a different folder, so the
    // prefix must end at a path separator. A path outside the base comes back whole.
    EXPECT_EQ(relative_slash_path("/h/database/x", "/h/data"), "/h/database/x");
    // Backslashes become slashes even when the path is not shortened.
    EXPECT_EQ(relative_slash_path("/other/a\\b", "/h/data"), "/other/a/b");
}

}  // namespace
}  // namespace vx::app::flow
