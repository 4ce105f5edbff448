// Plugin, package and hardware records: reading manifests, registry entries
// and packages (defaults, required keys, array forms), the package round
// trip, the plugin list rules, install events, RFC 3339 stamps and the
// automatic video-memory budget.
#include "vx/records/estimate_records.h"
#include "vx/records/plugin_records.h"
#include "vx/records/queue_records.h"
#include "vx/records/run_records.h"

#include "records_test_util.h"

#include <gtest/gtest.h>

namespace vx::records {
namespace {

using testing::expect_reads;

// Each input is read twice by expect_reads, once from the text and once from the parsed value. The
// wanted message is given without a position, because only the text reading appends " at line
// ...".
TEST(PluginRecords, ReadingManifestsAndRegistry) {
    expect_reads<PluginManifest>(R"({"name":"p","runtime":{"command":["python3","w.py"]}})", "ok");
    expect_reads<PluginManifest>(R"({"name":"p","runtime":{"kind":"python"}})", "missing field `command`");
    expect_reads<PluginManifest>(R"({"name":"p"})", "missing field `runtime`");
    expect_reads<PluginManifest>(R"({"runtime":{"command":[]}})", "missing field `name`");
    // The defaulted version and mode are passed over: the count names the runtime's place.
    expect_reads<PluginManifest>(R"(["p"])", "invalid length 3, expected struct PluginManifest with 6 elements");
    // Here the runtime stands in fourth place, and its own array holds just the kind. The command
    // is the second element of that record, so the failure is reported by the inner record with
    // length 1. The object form of the same gap, above, names the key instead.
    expect_reads<PluginManifest>(R"(["p","1.0","",["python"]])", "invalid length 1, expected struct PluginRuntime with 2 elements");
    expect_reads<PluginManifest>(R"({"name":"p","runtime":{"command":["w"]},"nodes":[{"capability":"c"}]})",
                                 "missing field `title`");
    expect_reads<PluginManifest>(
        R"({"name":"p","runtime":{"command":["w"]},"nodes":[{"capability":"c","title":"T","device":"GPU"}]})",
        "unknown variant `GPU`, expected one of `cpu`, `gpu`, `cloud`");
    expect_reads<PluginManifest>(
        R"({"name":"p","runtime":{"command":["w"]},"nodes":[{"capability":"c","title":"T","inputs":[{"name":"a","label":"A"}]}]})",
        "missing field `type`");
    expect_reads<PluginManifest>(R"({"name":"p","runtime":{"command":["w"]},"models":[{"id":"m"}]})",
                                 "missing field `title`");
    // Only the capability is given, so the count stops at the title, the next required element,
    // while the remaining ones of the 11 would have taken defaults.
    expect_reads<PluginNode>(R"(["c"])", "invalid length 1, expected struct PluginNode with 11 elements");
    expect_reads<PluginRegistry>(R"({})", "ok");
    expect_reads<PluginRegistry>(R"({"version":1,"plugins":[{"name":"text-tools"}]})", "missing field `url`");
    // The url is the fifth element and required, so four elements fail at index 4. The next input
    // shows that five are enough: the sixth has a default.
    expect_reads<RegistryPlugin>(R"(["n","t","d","v"])", "invalid length 4, expected struct RegistryPlugin with 6 elements");
    expect_reads<RegistryPlugin>(R"(["n","t","d","v","config/samples/text-tools"])", "ok");

    auto m = vx::from_json_text<PluginManifest>(
        R"({"name":"p","runtime":{"command":["w"]},"nodes":[{"capability":"c","title":"T"}]})");
    // The checks below dereference the result, so a failed read has to end the test here.
    ASSERT_TRUE(m);
    EXPECT_EQ(m->version, "");
    EXPECT_EQ(m->mode, "");
    // Reading leaves a missing mode as an empty string. The fallback to "session" is applied by
    // plugin_row_mode, so code that shows or compares modes has to go through it.
    EXPECT_EQ(plugin_row_mode(m->mode), "session");
    EXPECT_EQ(plugin_row_mode("oneshot"), "oneshot");
    EXPECT_TRUE(m->models.empty());
    const PluginNode& n = m->nodes.at(0);
    EXPECT_EQ(n.device, NodeDevice::cpu);
    EXPECT_TRUE(n.cacheable);
    EXPECT_EQ(n.vram_mb, 0u);
    EXPECT_TRUE(n.inputs.empty() && n.outputs.empty() && n.requires_models.empty());
    // The default is a whole schema object, not an empty value. Comparing the written text fixes
    // its key order as well as its content.
    EXPECT_EQ(vx::json::write(n.params), R"({"type":"object","properties":{}})");
    // An absent registry version reads as 1, while the absent manifest version above reads as an
    // empty string.
    EXPECT_EQ(vx::from_json_text<PluginRegistry>("{}")->version, 1u);
    EXPECT_TRUE(vx::from_json_text<PluginRegistry>(R"({"version":3})")->plugins.empty());
}

TEST(PluginRecords, Packages) {
    const char* doc = R"("doc":{"graph":{}})";
    // Wraps the given keys, written without braces, together with a minimal doc. Every package
    // input built this way has its doc, so a refusal comes from the head alone.
    auto pkg = [&](std::string head) { return "{" + head + "," + doc + "}"; };
    expect_reads<FlowPackage>(pkg(R"("format":"vexlume.flow","version":1,"name":"n")").c_str(), "ok");
    // Reading checks shapes and number ranges, not meaning: a different format name, version 2 and
    // version 0 are all accepted. A caller that cares about these values has to test them after
    // the read.
    expect_reads<FlowPackage>(pkg(R"("format":"other","version":2,"name":"n")").c_str(), "ok");
    expect_reads<FlowPackage>(pkg(R"("format":"vexlume.flow","version":0,"name":"n")").c_str(), "ok");
    expect_reads<FlowPackage>(pkg(R"("format":"vexlume.flow","name":"n")").c_str(), "missing field `version`");
    expect_reads<FlowPackage>(R"({"format":"vexlume.flow","version":1,"name":"n"})", "missing field `doc`");
    expect_reads<FlowPackage>(pkg(R"("format":"vexlume.flow","version":-1,"name":"n")").c_str(),
                              "invalid value: integer `-1`, expected u32");
    // A failure inside a nested list comes out as the inner record's own message, with no path, so
    // "name" here means the plugin's name although the package has one too.
    expect_reads<FlowPackage>(pkg(R"("format":"f","version":1,"name":"n","requires":{"plugins":[{}]})").c_str(),
                              "missing field `name`");
    expect_reads<FlowPackage>(R"([])", "invalid length 0, expected struct FlowPackage with 7 elements");
    // Four elements cover format, version, name and desc. The creation stamp in fifth place has a
    // default and is passed over, so the count reported is 5, the number of elements that must
    // stand before the doc.
    expect_reads<FlowPackage>(R"(["f",1,"n",""])", "invalid length 5, expected struct FlowPackage with 7 elements");
    expect_reads<PackagePlugin>(R"(["p"])", "ok");

    auto bare = vx::from_json_text<FlowPackage>(pkg(R"("format":"vexlume.flow","version":1,"name":"n")"));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->desc, "");
    EXPECT_EQ(bare->created_at, "");
    // The member is called requirements, but its key in the text is "requires". Leaving the key
    // out gives two empty lists, not a failure.
    EXPECT_TRUE(bare->requirements.plugins.empty() && bare->requirements.models.empty());

    FlowPackage p;
    p.name = "流程";
    // A fixed moment, not the current time, keeps the expected text below stable.
    p.created_at = rfc3339_utc(std::chrono::system_clock::time_point(std::chrono::seconds(1714552200)));
    p.doc.graph.nodes.push_back({"a", "p:cap", {}, true, std::nullopt, 0, std::nullopt});
    // The two plugins differ in that q has an empty version and no node in the graph whose type
    // starts with its name. The export result further down lists only q as missing.
    p.requirements.plugins = {{"p", "1.2"}, {"q", ""}};
    p.requirements.models.push_back({"m", "M", "", 1, 2, {}, {}, std::nullopt});
    std::string text = vx::to_json_text_pretty(p);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // text begins with this prefix. It fixes the key order, the two-space indent and that
    // non-ASCII names are written as they are, not escaped.
    EXPECT_EQ(text.rfind("{\n  \"format\": \"vexlume.flow\",\n  \"version\": 1,\n  \"name\": \"流程\",\n  \"desc\": \"\",\n"
                         "  \"created_at\": \"2024-05-01T08:30:00+00:00\",\n  \"doc\": {\n",
                         0),
              0u)
        << text;
    // The pretty form ends at the closing brace, with no newline after it.
    EXPECT_EQ(text.back(), '}');
    auto back = vx::from_json_bytes<FlowPackage>(std::span<const char>(text.data(), text.size()));
    ASSERT_TRUE(back) << back.error();
    // The equality covers the whole package, including the graph node and both requirement lists,
    // so a member that is written but not read back, or the reverse, shows up here.
    EXPECT_EQ(*back, p);

    // The size is handed in by the caller, so the result reports the byte count of the text that
    // was written. The plugin and model lists are reduced to names and ids in package order.
    PackageExportResult r = package_export_result("/tmp/x.vxlflow", p, text.size());
    EXPECT_EQ(vx::to_json_text(r), R"({"path":"/tmp/x.vxlflow","name":"流程","plugins":["p","q"],"models":["m"],"bytes":)" +
                                       std::to_string(text.size()) + R"(,"plugins_missing":["q"]})");
    FlowPackage empty;
    empty.name = "e";
    EXPECT_EQ(vx::to_json_text(package_export_result("x", empty, 3)),
              R"({"path":"x","name":"e","plugins":[],"models":[],"bytes":3,"plugins_missing":[]})");
    // Empty lists stay on one line as [] even in the pretty form, and the requires key is written
    // although it holds nothing.
    EXPECT_NE(vx::to_json_text_pretty(empty).find("\"requires\": {\n    \"plugins\": [],\n    \"models\": []\n  }"),
              std::string::npos);

    PackageImportResult imported{"n", "", p.doc, {"p"}, {}, 1};
    // The import result is written by way of a JSON value while the expected doc comes from the
    // direct text writer, so the two ways have to agree on the nested document too.
    EXPECT_EQ(vx::json::write(vx::to_json_value(imported)),
              R"({"name":"n","desc":"","doc":)" + vx::to_json_text(p.doc) +
                  R"(,"plugins":["p"],"models_added":[],"models_total":1})");
}

TEST(PluginRecords, PluginListAndInstallEvents) {
    std::vector<PluginStatusRow> rows = {
        {"zeta", "plugins/zeta/plugin.json", "1", true, std::nullopt, "session", {"w"}, {"zeta:c"}},
        {"alpha", "/opt/a/plugin.json", "", false, "bad json", "session", {}, {}},
        {"alpha", "plugins/alpha/plugin.json", "", false, std::nullopt, "session", {}, {}},
    };
    // After sorting, the /opt/a row is at 0, the plugins/alpha row at 1 and zeta at 2. The checks
    // below index by this order.
    sort_plugin_rows(rows);
    EXPECT_EQ(rows[0].path, "/opt/a/plugin.json");
    EXPECT_EQ(rows[2].name, "zeta");
    // Both alpha rows have failed, but the later one carries no error text, so the general load
    // failure message is given and not the "bad json" of the earlier row.
    EXPECT_EQ(plugin_load_error(rows, "alpha"), "清单加载失败");  // the later row counts
    EXPECT_EQ(plugin_load_error(rows, "zeta"), std::nullopt);
    // An unknown name gives the same empty answer as a loaded plugin, so a caller can't use this
    // function to find out whether a plugin is in the list.
    EXPECT_EQ(plugin_load_error(rows, "none"), std::nullopt);
    rows[1].error = "缺 name";
    EXPECT_EQ(plugin_load_error(rows, "alpha"), "缺 name");
    EXPECT_EQ(vx::to_json_text(rows[0]),
              R"({"name":"alpha","path":"/opt/a/plugin.json","version":"","ok":false,"error":"bad json",)"
              R"("mode":"session","command":[],"node_types":[]})");
    // A row without an error still writes the key, as null. The install events below do the
    // opposite and leave out an empty message.
    EXPECT_NE(vx::to_json_text(rows[2]).find(R"("ok":true,"error":null,)"), std::string::npos);

    struct Case {
        PluginInstallProgress event;
        std::string want;
    } cases[] = {
        {{"p", "progress", 10, 100, std::nullopt}, R"({"plugin":"p","phase":"progress","downloaded":10,"total":100})"},
        {{"p", "verifying", 0, 0, std::nullopt}, R"({"plugin":"p","phase":"verifying","downloaded":0,"total":0})"},
        {{"p", "done", 0, 0, std::string(plugin_text::install_done)},
         R"({"plugin":"p","phase":"done","downloaded":0,"total":0,"message":"安装完成"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vx::to_json_text(c.event), c.want);
        // Leaving out the message has to work in both writers: the one that goes straight to text
        // and the one that builds a value first.
        EXPECT_EQ(vx::json::write(vx::to_json_value(c.event)), c.want);
    }
}

TEST(PluginRecords, TimeStamps) {
    using namespace std::chrono;
    using tp = system_clock::time_point;
    // The fraction is left out when zero and otherwise takes 3, 6 or 9 digits, the shortest that
    // loses nothing: 1500 ms gives .500 and 1 µs gives .000001. One second before the epoch has to
    // step back to the previous day. The nanosecond row compiles only where the system clock's
    // tick is that fine.
    struct Case {
        tp t;
        const char* want;
    } cases[] = {
        {tp(), "1970-01-01T00:00:00+00:00"},
        {tp(seconds(1714552200)), "2024-05-01T08:30:00+00:00"},
        {tp(milliseconds(1500)), "1970-01-01T00:00:01.500+00:00"},
        {tp(microseconds(1)), "1970-01-01T00:00:00.000001+00:00"},
        {tp(nanoseconds(123456789)), "1970-01-01T00:00:00.123456789+00:00"},
        {tp(-seconds(1)), "1969-12-31T23:59:59+00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(rfc3339_utc(c.t), c.want);
}

TEST(PluginRecords, GpuReport) {
    // No card gives 12, the same as a 24576 MiB card with little in use. In the last row more
    // memory is in use than the card has, and the result is still 4, not a negative or wrapped
    // number.
    struct Case {
        std::optional<GpuQuery> gpu;
        uint32_t auto_gb;
    } cases[] = {
        {std::nullopt, 12},
        {GpuQuery{"RTX 4090", 24576, 2048}, 12},
        {GpuQuery{"RTX 3070", 8192, 4096}, 4},
        {GpuQuery{"x", 12288, 0}, 9},
        {GpuQuery{"x", 1000, 5000}, 4},
    };
    for (const auto& c : cases) EXPECT_EQ(auto_budget_gb(c.gpu), c.auto_gb) << (c.gpu ? c.gpu->total_mib : 0);

    // Without an override the budget in force is the automatic one, and overrideGb is written as
    // null to tell this from an override of the same size.
    EXPECT_EQ(vx::to_json_text(gpu_info(std::nullopt, std::nullopt, 0)),
              R"({"name":"","totalMib":0,"usedMib":0,"autoBudgetGb":12,"overrideGb":null,"budgetGb":12,"modelGb":0.0})");
    // An override replaces the automatic figure even when larger: 10 is used although the card
    // yields 4. Model bytes are turned into decimal gigabytes, so 2,500,000,000 bytes become 2.5.
    EXPECT_EQ(vx::json::write(vx::to_json_value(gpu_info(GpuQuery{"RTX 3070", 8192, 4096}, 10, 2'500'000'000))),
              R"({"name":"RTX 3070","totalMib":8192,"usedMib":4096,"autoBudgetGb":4,"overrideGb":10,"budgetGb":10,"modelGb":2.5})");
}

// Collects the table problems of all the listed record types into one list. The fold over the
// comma operator runs the lambda once per type, from left to right, so the problems come out in
// the order of the types.
template <class... Rs>
std::vector<std::string> table_problems() {
    std::vector<std::string> all;
    (
        [&] {
            auto p = vx::record_table_problems<Rs>();
            all.insert(all.end(), p.begin(), p.end());
        }(),
        ...);
    return all;
}

// No key or alias is used twice within one record's table.
TEST(RecordTables, KeysAreUnique) {
    // The extra parentheses keep the macro from splitting the type list at its commas. A record is
    // covered only if it is named here, so a new one has to be added by hand. Comparing with an
    // empty list, not just testing for emptiness, prints the problems found when it fails.
    EXPECT_EQ((table_problems<NodeResult, RunOutcome, RunEvent, QueueEntry, QueueLimits, RequestEntry, NodeEstimate,
                              GraphEstimate, GraphNode, Edge, Graph, Port, NodeType, TemplateNode, TemplateEdge,
                              FlowTemplate, FlowGroupDoc, ExpandedFromDoc, Viewport, FlowDoc, SpecNode, SpecEdge,
                              SpecPortMap, ExpandedSpec, UrlFile, ModelFile, ModelSource, ModelEntry, ModelCatalog,
                              ModelFilePresence, ModelStatusRow, ModelListResult, RequiredModelRow, MissingPluginRow,
                              MissingWorkerRow, GraphCheckResult, ModelDownloadProgress, PluginRuntime, PluginNode, PluginManifest,
                              RegistryPlugin, PluginRegistry, PackagePlugin, PackageRequires, FlowPackage,
                              PluginStatusRow, PluginInstallProgress, PackageExportResult, PackageImportResult,
                              GpuInfo>()),
              std::vector<std::string>{});
}

}  // namespace
}  // namespace vx::records
