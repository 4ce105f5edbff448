// The checks before a run and the graph check: which nodes' models and
// worker programs count, the line of each missing model, plugin or worker
// with its hint, the order of the refusals, and the same on real folders
// through the kernel.
#include "vx/flow/plugins/dependency_check.h"

#include "vx/flow/plugins/plugin_registry.h"
#include "plugin_fixture.h"
#include "vx/catalog/builtin_node_types.h"
#include "vx/catalog/node_type_builder.h"
#include "vx/graph/validate.h"
#include "vx/models/manifest.h"
#include "vx/testing/test_home.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace vx::app::flow {
namespace {

namespace fs = std::filesystem;
using fixture::manifest;
using fixture::PluginHome;
using graph::GraphIssue;
using graph::IssueLevel;
using records::Graph;
using records::GraphNode;
using records::ModelCatalog;
using records::ModelEntry;
using records::NodeType;

// Tests the gate that refuses a run and the graph check that reports the same gaps as JSON. The
// first tests hand the gate a made-up model catalog and so fix the wording and order of its lines;
// later ones write plugin folders, build a kernel and read types, plugins and worker places
// through it. Missing files are then put in place step by step until the refusal disappears. Small
// builders for nodes, types, model entries and programs feed these tests, and a node's enabled
// flag decides whether it takes part in the run.
GraphNode node(std::string id, std::string type, bool enabled = true) {
    GraphNode n;
    n.id = std::move(id);
    n.type = std::move(type);
    n.enabled = enabled;
    return n;
}

// The third argument is the key's part after the colon: "demo:gen" gives "gen". A key without a
// colon is passed whole, since npos + 1 wraps to 0. Being an output type lets a lone node count in
// the run without edges.
NodeType out_type(std::string key, std::vector<std::string> requires_models) {
    auto t = catalog::node_type_new(key, "demo", key.substr(key.find(':') + 1), "T", "C");
    t.is_output = true;
    t.requires_models = std::move(requires_models);
    return t;
}

// A size of 0 leaves the file's length unchecked, which is why the one-byte files written by
// Models pass. With sources the missing-model line offers the one-click download; otherwise it
// shows the manual text or a general hint to place the files by hand.
ModelEntry entry(std::string id, std::vector<std::string> files, bool sources = false,
                 std::optional<std::string> manual = std::nullopt) {
    ModelEntry e;
    e.id = id;
    e.title = "模型" + id;
    for (auto& f : files) e.files.push_back({std::move(f), 0, std::nullopt});
    if (sources) e.sources.push_back({"url", {}, {}, {}, {}, {}, {{"f", "http://127.0.0.1/f"}}});
    e.manual = std::move(manual);
    return e;
}

struct Models {
    vx::testing::TestHome home;
    // Initialised from home, so home must stay declared above it; members are built in declaration
    // order.
    fs::path root = home.root() / "models";
    ModelCatalog catalog;
    std::vector<NodeType> types;

    Models() {
        // One entry for each state the gate tells apart: nothing on disk but downloadable, one
        // file of two on disk, nothing on disk with a manual text, no files to look for, and
        // complete. The blank manual text of m-part must be treated like a missing one. The tests
        // index this list, so m-ok has to stay at position 4.
        catalog.models = {entry("m-all", {"all/a.bin"}, true), entry("m-part", {"part/a.bin", "part/b.bin"}, false, "  "),
                          entry("m-manual", {"man/a.bin"}, false, "手工放到 man/"), entry("m-empty", {}),
                          entry("m-ok", {"ok/a.bin"})};
        vx::testing::write_file(root / "part/a.bin", "x");
        vx::testing::write_file(root / "ok/a.bin", "x");
        types = {out_type("demo:gen", {"m-part", "m-all"}), out_type("demo:alt", {"m-all"}),
                 out_type("demo:odd", {"m-unknown", "m-empty", "m-manual"}), out_type("demo:ok", {"m-ok"})};
    }
    // Runs the gate with no plugins loaded and an empty worker table, so that only the issues, the
    // targets and the models under root decide the outcome. Targets left at nullopt make every
    // enabled node count.
    std::expected<void, std::string> gate(const Graph& g, const std::vector<GraphIssue>& issues = {},
                                          const std::optional<std::vector<std::string>>& targets = std::nullopt) {
        return check_run_dependencies_with(g, types, issues, targets, PluginLoad{}, catalog, root,
                                           WorkerPlaces{{}, home.data_home()});
    }
};

// The first heading stands over a list of missing models alone. The second is used as soon as a
// worker program is missing, even when no model line is left, as RealFoldersThroughTheKernel
// checks after it writes the model files.
constexpr const char* kHead = "运行前缺少模型，请先在「模型」面板补齐：\n";
constexpr const char* kDepsHead = "运行前缺少模型或 worker 程序，请先补齐：\n";

// The gate as a run's submission calls it: on the kernel's plugins, their
// models and the worker places, with every node a target.
std::expected<void, std::string> run_gate(const kernel::Kernel& k, const Graph& g, const std::vector<NodeType>& types,
                                          const std::vector<GraphIssue>& issues) {
    // One load feeds the model catalog, the gate and the worker places, so the three agree on
    // which plugins exist even if the folders change meanwhile.
    const PluginLoad load = load_plugin_manifests(k);
    auto catalog = load_model_catalog(load);
    if (!catalog) return std::unexpected(catalog.error());
    return check_run_dependencies_with(g, types, issues, std::nullopt, load, *catalog, models::models_dir(),
                                       worker_places(k, load));
}

// An executable file at `path`.
void install_program(const fs::path& path) {
    vx::testing::write_file(path, "#!/bin/sh\n");
    ::chmod(path.c_str(), 0755);
}

TEST(RunGate, ModelLinesInIdThenTypeOrder) {
    Models m;
    Graph g;
    g.nodes = {node("a", "demo:gen"), node("b", "demo:gen"), node("c", "demo:alt"), node("d", "demo:odd"),
               node("e", "demo:ok")};
    auto r = m.gate(g);
    ASSERT_FALSE(r.has_value());
    // Nodes a and b share a type and so share one line, while m-all is needed by two types and
    // gets two, demo:alt before demo:gen. m-empty has no line because it has no file that could be
    // missing, and m-ok is complete. The unknown id is sorted among the others by its id; it comes
    // last here because "m-u" follows "m-p".
    EXPECT_EQ(r.error(), std::string(kHead) +
                             "• 模型m-all（m-all）—— 「demo:alt」需要，未下载；可在「模型」面板一键下载\n"
                             "• 模型m-all（m-all）—— 「demo:gen」需要，未下载；可在「模型」面板一键下载\n"
                             "• 模型m-manual（m-manual）—— 「demo:odd」需要，未下载；手工放到 man/\n"
                             "• 模型m-part（m-part）—— 「demo:gen」需要，只下了一部分；需手工放置\n"
                             "• m-unknown —— 「demo:odd」需要，但模型清单里没有这个 id（插件可能未装好）");
}

TEST(RunGate, OnlyNodesTheRunExecutesCount) {
    Models m;
    Graph ok_only;
    // The disabled node needs two incomplete models, yet the gate lets the graph through.
    ok_only.nodes = {node("e", "demo:ok"), node("a", "demo:gen", false)};
    EXPECT_TRUE(m.gate(ok_only).has_value());

    Graph two;
    two.nodes = {node("e", "demo:ok"), node("a", "demo:gen")};
    // The same graph passes or fails by its targets alone: e needs m-ok, which is on disk, and a
    // needs m-part and m-all, which are not complete.
    EXPECT_TRUE(m.gate(two, {}, std::vector<std::string>{"e"}).has_value());
    EXPECT_FALSE(m.gate(two, {}, std::vector<std::string>{"a"}).has_value());

    // A wrong-sized file counts as missing.
    m.catalog.models[4].files[0].bytes = 99;
    auto r = m.gate(ok_only);
    ASSERT_FALSE(r.has_value());
    // Entry 4 is m-ok, whose file holds 1 byte against the 99 now declared. As its single file
    // does not count, the state is "not downloaded" rather than "partly downloaded", and without
    // sources or manual text the general hint follows.
    EXPECT_NE(r.error().find("需要，未下载；需手工放置"), std::string::npos) << r.error();
}

TEST(RunGate, ValidationErrorsComeFirstAndAlone) {
    Models m;
    Graph g;
    g.nodes = {node("a", "demo:gen")};
    const GraphIssue e1{"第一个错误", "a", IssueLevel::error};
    const GraphIssue w{"一个警告", std::nullopt, IssueLevel::warning};
    const GraphIssue e2{"第二个错误", std::nullopt, IssueLevel::error};
    // Full equality also shows that no model line is appended, although demo:gen lacks both of its
    // models here.
    EXPECT_EQ(m.gate(g, {e1}).error(), "工作流校验未通过：第一个错误");
    // The warning between the two errors is dropped, and the errors keep their order, joined by a
    // full-width semicolon.
    EXPECT_EQ(m.gate(g, {e1, w, e2}).error(), "工作流校验未通过：第一个错误；第二个错误");
    // Warnings never stop a run; the model check then decides.
    auto r = m.gate(g, {w});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with(kHead));
}

TEST(RunGate, MissingPluginLines) {
    PluginHome home;
    home.add_plugin("broken", "{\"name\":\"broken\"");
    home.add_plugin("fine", manifest("fine", {"x"}));
    auto k = home.kernel();
    const auto load = load_plugin_manifests(k);
    // The types include fine:x but nothing of broken, so that broken:x is as unknown to the graph
    // as the types of plugins that were never installed.
    const auto types = node_types_with_plugins(load.loaded);
    Graph g;
    // Three enabled nodes of nope:a must merge into one row, and the disabled n5 must not be named
    // in it. A type without a colon, solo, is taken whole as the plugin's name. text-tools is in
    // the built-in registry, which is what makes it installable.
    g.nodes = {node("n1", "nope:a"), node("n2", "nope:a"), node("n3", "nope:a"), node("n4", "nope:b"),
               node("n5", "nope:a", false), node("t", "text-tools:count"), node("bx", "broken:x"),
               node("f", "fine:x"), node("loner", "solo")};
    auto status = graph_models_status(g, types, load);
    EXPECT_EQ(status.plugins_ok, (std::vector<std::string>{"fine"}));
    std::vector<std::string> lines;
    for (const auto& row : status.missing) lines.push_back(missing_plugin_lines(row));
    // Rows are sorted by node type: broken:x, nope:a, nope:b, solo, text-tools:count. The indexes
    // below depend on that order.
    ASSERT_EQ(lines.size(), 5u);
    // Only the start is compared, because the JSON reader's own message follows it.
    EXPECT_TRUE(lines[0].starts_with("• 缺节点类型 broken:x：插件「broken」在 plugins/ 里但没加载起来（节点 bx） —— 清单解析失败："))
        << lines[0];
    EXPECT_EQ(lines[1], "• 缺节点类型 nope:a：缺插件「nope」（节点 n1、n2、n3）—— 没有可自动获取的来源，请手工放进 plugins/nope");
    EXPECT_EQ(lines[2], "• 缺节点类型 nope:b：缺插件「nope」（节点 n4）—— 没有可自动获取的来源，请手工放进 plugins/nope");
    EXPECT_EQ(lines[3], "• 缺节点类型 solo：缺插件「solo」（节点 loner）—— 没有可自动获取的来源，请手工放进 plugins/solo");
    EXPECT_EQ(lines[4], "• 缺节点类型 text-tools:count：缺插件「text-tools」（节点 t）—— 可在「本图依赖」面板点「安装」自动获取");

    // A row built by hand for the fallbacks: without nodes the parenthesis with their names is
    // left out, and without an error text a general "manifest failed to load" takes its place.
    records::MissingPluginRow bare{"p:x", "p", {}, "broken", std::nullopt, false};
    EXPECT_EQ(missing_plugin_lines(bare), "• 缺节点类型 p:x：插件「p」在 plugins/ 里但没加载起来 —— 清单加载失败");

    // With a validation finding, the plugin lines follow the messages.
    auto issues = graph::validate_graph(g, graph::NodeTypeList(types));
    auto r = run_gate(k, g, types, issues);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("工作流校验未通过：未知节点类型："));
    // The separator in front of the line shows that it was appended to the validation messages and
    // does not open a list of its own.
    EXPECT_NE(r.error().find("；" + lines[1]), std::string::npos) << r.error();
}

// Which built-in worker each node starts, by its type and parameters, and
// whether that program is where the worker table looks: a setting's command
// (a path or a bare name on PATH) or the worker's place under the data home.
TEST(RunGate, WorkerProgramsOfTheNodesThatRun) {
    vx::testing::TestHome home;
    const auto types = catalog::builtin_node_types();
    // Takes the node by value and returns it, so a parameter can be set inside the initialiser
    // list below.
    auto with = [](GraphNode n, std::string key, Json value) {
        n.params.insert_or_assign(std::move(key), std::move(value));
        return n;
    };
    Graph g;
    // The type alone picks the worker for the prompt nodes, while the model parameter does so for
    // s and t. Two nodes of one type give one row with both ids.
    g.nodes = {node("p1", "prompt:text.optimize"),
               node("p2", "prompt:text.optimize"),
               node("off", "prompt:storyboard", false),
               with(node("s", "latent:latent.sample"), "model", "sd15"),
               node("f", "latent:latent.decode"),
               with(node("t", "tts:tts.synthesize"), "model", "indextts"),
               with(node("v", "tts:tts.synthesize"), "voice", "Anna"),  // a trained voice: looked up at run time
               node("m", "mask:mask.dilate"),                            // runs in this process
               node("l", "ltx2:video.t2v"),
               node("h", "h3:video.av.t2v"),
               node("a", "core:audio")};
    // The disabled node is named as a target too, so its absence from the rows comes from its flag
    // and not from the target list.
    std::vector<std::string> all;
    for (const auto& n : g.nodes) all.push_back(n.id);
    WorkerPlaces places{{}, home.data_home()};
    // An entry in the table replaces the place under the data home. ltx2 gets an absolute path
    // that exists, h3 a bare name that is searched on PATH and not found, so h3 alone of the two
    // yields a row.
    places.table["ltx2"] = WorkerSpec{"/bin/true", {}, std::nullopt};
    places.table["h3"] = WorkerSpec{"vx-no-such-worker-program", {}, std::nullopt};
    // With the flux program in place, node f gives no row.
    install_program(builtin_worker_exe(home.data_home(), "flux"));

    const auto rows = missing_worker_rows(g, types, all, places);
    std::vector<std::string> got;
    for (const auto& r : rows)
        got.push_back(fmt::format("{} {} {} {}", r.worker, r.node_type, fmt::join(r.nodes, ","), r.program));
    const std::string prompt = builtin_worker_exe(home.data_home(), "prompt").string();
    // Rows are ordered by worker name, whatever the order of the nodes in the graph. The program
    // is the path that was looked for, or the bare command for h3.
    EXPECT_EQ(got, (std::vector<std::string>{
                       "h3 h3:video.av.t2v h vx-no-such-worker-program",
                       "indextts tts:tts.synthesize t " + builtin_worker_exe(home.data_home(), "indextts").string(),
                       "prompt prompt:text.optimize p1,p2 " + prompt,
                       "sd15 latent:latent.sample s " + builtin_worker_exe(home.data_home(), "sd15").string(),
                   }));
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[2].message, "未找到 prompt worker: " + prompt + "（请先构建 worker/prompt-worker）");
    EXPECT_EQ(missing_worker_line(rows[2]),
              "• 节点 p1、p2（「prompt:text.optimize」）要启动的 prompt worker 未安装 —— " + rows[2].message);
    // Only the nodes the run executes count.
    EXPECT_TRUE(missing_worker_rows(g, types, std::vector<std::string>{"f", "m", "l", "v"}, places).empty());
}

// The training cards' programs (the trainers at their places under the data
// home, the voice dataset's transcription worker) and a plugin card's worker
// (its runtime command) count as the built-in workers do,
// each named with its own text.
TEST(RunGate, TrainerAndPluginWorkerPrograms) {
    PluginHome home;
    // The first word of the command is the program to look for; "--serve" is an argument and plays
    // no part in the check.
    home.add_plugin("demo", R"({"name":"demo","runtime":{"command":["bin/w","--serve"]},
        "nodes":[{"capability":"make","title":"造","outputs":[{"name":"out","label":"出","type":"image"}]}]})");
    auto k = home.kernel();
    const auto types = load_node_types(k);
    Graph g;
    g.nodes = {node("lora", "train:lora.train"),     node("voice", "train:voice.train"),
               node("itts", "train:indextts.train"), node("ds", "train:dataset.voice"),
               node("frames", "train:dataset.frames"),  // ffmpeg only
               node("save", "voice:library.save"),       // runs in this process
               node("mine", "demo:make")};
    std::vector<std::string> all;
    for (const auto& n : g.nodes) all.push_back(n.id);
    // The places come from the kernel and the loaded plugins here, since the table must carry the
    // demo plugin's command for node mine to be checked.
    const WorkerPlaces places = worker_places(k, load_plugin_manifests(k));
    const fs::path dh = home.data_home();
    const fs::path lora = dh / "target/release/examples/train_lora";
    const fs::path flow_train = dh / "target/release/examples/flow_train";
    const fs::path itts = dh / "worker/indextts-train-worker/target/release/vexlume-indextts-train-worker";
    const fs::path transcribe = builtin_worker_exe(dh, "transcribe");
    const fs::path plugin = dh / "bin" / "w";  // a relative command is the data home's

    const auto rows = missing_worker_rows(g, types, all, places);
    std::vector<std::string> got;
    for (const auto& r : rows)
        got.push_back(fmt::format("{} {} {} | {}", r.worker, r.node_type, fmt::join(r.nodes, ","), r.message));
    // The frames and save nodes have no row. The order is by worker name, and "train_lora"
    // precedes "transcribe" because "trai" sorts before "tran".
    EXPECT_EQ(got, (std::vector<std::string>{
                       "demo demo:make mine | 未找到插件「demo」的 worker 程序: " + plugin.string() +
                           "（见该插件 plugin.json 的 runtime.command）",
                       "flow_train train:voice.train voice | 未找到 flow_train 训练器: " + flow_train.string(),
                       "indextts-train train:indextts.train itts | 未找到 indextts-train 训练器: " + itts.string(),
                       "train_lora train:lora.train lora | 未找到 train_lora 训练器: " + lora.string(),
                       "transcribe train:dataset.voice ds | 未找到 transcribe worker: " + transcribe.string() +
                           "（请先构建 worker/transcribe-worker）",
                   }));
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[3].program, lora.string());
    // The refusal lists them with the built-in workers' line.
    auto refusal = check_run_dependencies_with(g, types, {}, all, load_plugin_manifests(k), ModelCatalog{},
                                               dh / "models", places);
    ASSERT_FALSE(refusal.has_value());
    // The leading line feed shows that this entry follows another line and is not the whole
    // message.
    EXPECT_NE(refusal.error().find("\n• 节点 lora（「train:lora.train」）要启动的 train_lora worker 未安装 —— 未找到 train_lora 训练器: "),
              std::string::npos)
        << refusal.error();

    // Installing exactly the paths expected above clears every row, which proves that these are
    // the places looked at and not just the ones printed.
    for (const fs::path& p : {lora, flow_train, itts, transcribe, plugin}) install_program(p);
    EXPECT_TRUE(missing_worker_rows(g, types, all, places).empty());
}

// The built-in upscaler and a plugin node with a model of its own, on a
// data home without those models.
Graph upscale_graph() {
    Graph g;
    auto up = node("up", "image:image.upscale");
    // No edge feeds this input, so the parameter supplies it; otherwise validation could report an
    // error and hide the dependency lines.
    up.params.insert_or_assign("image", "in.png");
    g.nodes = {up, node("mine", "demo:make"), node("view", "core:preview"), node("view2", "core:preview")};
    // A node's models count when it leads to an output, which the previews provide for both up and
    // mine.
    g.edges = {{"up", "image", "view", "value"}, {"mine", "out", "view2", "value"}};
    return g;
}

TEST(RunGate, RealFoldersThroughTheKernel) {
    PluginHome home;
    // The node asks for "m", and the plugin's model of that id is listed as "demo/m", so plugin
    // models carry their plugin's name in the catalog.
    home.add_plugin("demo", R"({"name":"demo","runtime":{"command":["bin/w"]},
        "nodes":[{"capability":"make","title":"造","requires":["m"],"outputs":[{"name":"out","label":"出","type":"image"}]}],
        "models":[{"id":"m","title":"演示模型","files":[{"target":"demo/a.bin"},{"target":"demo/b.bin"}]}]})");
    // One of the two declared files is there, which makes the model partly downloaded.
    vx::testing::write_file(home.data_home() / "models" / "demo" / "a.bin", "x");
    auto k = home.kernel();
    const auto types = load_node_types(k);
    Graph g = upscale_graph();
    auto issues = graph::validate_graph(g, graph::NodeTypeList(types));
    // An error here would make the gate answer with the validation messages and leave out the list
    // this test is about.
    for (const auto& i : issues) ASSERT_NE(i.level, IssueLevel::error) << i.message;

    // The models, the upscaler's worker program and the plugin's, in one list.
    const std::string flux = builtin_worker_exe(home.data_home(), "flux").string();
    const fs::path plugin = home.data_home() / "bin" / "w";
    // Worker lines follow the model lines and are sorted by worker name, so demo comes before flux
    // although up stands before mine in the graph.
    const std::string worker_line = "• 节点 mine（「demo:make」）要启动的 demo worker 未安装 —— 未找到插件「demo」的 worker 程序: " +
                                    plugin.string() + "（见该插件 plugin.json 的 runtime.command）\n"
                                    "• 节点 up（「image:image.upscale」）要启动的 flux worker 未安装 —— 未找到 flux worker: " +
                                    flux + "（请先构建 worker/flux-worker）";
    auto r = run_gate(k, g, types, issues);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), std::string(kDepsHead) +
                             "• 演示模型（demo/m）—— 「demo:make」需要，只下了一部分；需手工放置\n"
                             "• Real-ESRGAN x4plus（超分放大）（realesrgan-x4）—— 「image:image.upscale」需要，未下载；"
                             "可在「模型」面板一键下载\n" + worker_line);

    vx::testing::write_file(home.data_home() / "models" / "demo" / "b.bin", "x");
    vx::testing::write_file(home.data_home() / "models" / "upscalers" / "RealESRGAN_x4plus.pth", "x");
    // With both models complete the model lines go, but the heading that mentions workers stays.
    EXPECT_EQ(run_gate(k, g, types, issues).error(), std::string(kDepsHead) + worker_line);
    install_program(flux);
    install_program(plugin);
    EXPECT_TRUE(run_gate(k, g, types, issues).has_value());
}

TEST(GraphCheck, PluginsAndModelsOfTheRunnableNodes) {
    PluginHome home;
    // The node requires its plugin's own model and a built-in one. The first is listed as demo/m,
    // the second keeps its plain id, flux-vae. The command /bin/true exists, so this plugin leaves
    // no worker row.
    home.add_plugin("demo", R"({"name":"demo","runtime":{"command":["/bin/true"]},
        "nodes":[{"capability":"make","title":"造","requires":["m","flux-vae"],"outputs":[{"name":"out","label":"出","type":"image"}]}],
        "models":[{"id":"m","title":"演示模型","files":[{"target":"demo/a.bin"}]}]})");
    vx::testing::write_file(home.data_home() / "models" / "demo" / "a.bin", "x");
    auto k = home.kernel();
    Graph g = upscale_graph();
    g.nodes.push_back(node("lost", "foo:bar"));
    g.nodes.push_back(node("lost2", "foo:bar"));
    g.nodes.push_back(node("off", "foo:bar", false));
    g.nodes.push_back(node("dangling", "qwen:image.edit"));  // leads to no output: no models
    auto reply = commands::flow_check_graph(k, g);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(vx::json::write((*reply)["plugins_ok"]), R"(["demo"])");
    // Both enabled foo:bar nodes share a row and the disabled one is not in it. Comparing the
    // written text also fixes the names and order of the keys.
    EXPECT_EQ(vx::json::write((*reply)["plugins_missing"]),
              R"([{"node_type":"foo:bar","plugin":"foo","nodes":["lost","lost2"],"status":"missing","error":null,"installable":false}])");
    std::vector<std::string> ids;
    for (const auto& row : (*reply)["models"]) ids.push_back(row["id"].get<std::string>() + "=" + row["state"].get<std::string>());
    // Sorted by id and limited to nodes that lead to an output, so the models of the dangling node
    // do not appear. One of three is ready, as the counts below repeat.
    EXPECT_EQ(ids, (std::vector<std::string>{"demo/m=ready", "flux-vae=missing", "realesrgan-x4=missing"}));
    EXPECT_EQ((*reply)["models_ready"], 1);
    EXPECT_EQ((*reply)["models_total"], 3);
    EXPECT_EQ((*reply)["ok"], false);
    const std::string flux = builtin_worker_exe(home.data_home(), "flux").string();
    // Doubled braces are literal ones for fmt::format, and {0} puts the program's path in both the
    // program field and the message.
    EXPECT_EQ((*reply)["workers_missing"],
              Json::parse(fmt::format(R"([{{"worker":"flux","program":"{0}","node_type":"image:image.upscale","nodes":["up"],)"
                                      R"("message":"未找到 flux worker: {0}（请先构建 worker/flux-worker）"}}])",
                                      flux)));

    // Every model in place, the worker program still missing: not ok.
    vx::testing::write_file(home.data_home() / "models" / "upscalers" / "RealESRGAN_x4plus.pth", "x");
    vx::testing::write_file(home.data_home() / "models" / "shared" / "flux" / "ae.safetensors", "x");
    // A fresh graph without the foo:bar nodes, so that no missing plugin can keep ok false.
    Graph known = upscale_graph();
    auto models_only = commands::flow_check_graph(k, known);
    ASSERT_TRUE(models_only);
    EXPECT_EQ((*models_only)["models_ready"], (*models_only)["models_total"]);
    EXPECT_EQ((*models_only)["ok"], false);
    install_program(flux);
    auto ready = commands::flow_check_graph(k, known);
    ASSERT_TRUE(ready);
    EXPECT_EQ((*ready)["workers_missing"], Json::array());
    EXPECT_EQ((*ready)["ok"], true);

    Graph empty;
    auto none = commands::flow_check_graph(k, empty);
    ASSERT_TRUE(none);
    // Nothing needed means nothing missing: zero of zero models ready still gives ok as true.
    EXPECT_EQ(vx::json::write(*none), R"({"plugins_ok":[],"plugins_missing":[],"workers_missing":[],"models":[],)"
                                      R"("models_ready":0,"models_total":0,"ok":true})");
}

TEST(GraphCheck, RowsOfMissingPluginsAndUnknownModels) {
    PluginHome home;
    home.add_plugin("bad", "{");
    // The model id "nowhere" is declared neither by this plugin nor by the built-in catalog.
    home.add_plugin("demo", R"({"name":"demo","runtime":{"command":["w"]},
        "nodes":[{"capability":"make","title":"造","requires":["nowhere"],"outputs":[{"name":"out","label":"出","type":"image"}]}]})");
    auto k = home.kernel();
    Graph g;
    g.nodes = {node("solo", "foo"), node("bx", "bad:x"), node("t", "text-tools:count"), node("m", "demo:make"),
               node("v", "core:preview")};
    g.edges = {{"m", "out", "v", "value"}};
    auto reply = commands::flow_check_graph(k, g);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    const struct {
        const char* node_type;
        const char* plugin;
        const char* status;
        bool installable;
    } rows[] = {
        {"bad:x", "bad", "broken", false},  // error: the loader's text
        {"foo", "foo", "missing", false},    // no ":": the whole type names the plugin
        {"text-tools:count", "text-tools", "missing", true},
    };
    const Json& missing = (*reply)["plugins_missing"];
    ASSERT_EQ(missing.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].node_type);
        EXPECT_EQ(missing[i]["node_type"], rows[i].node_type);
        EXPECT_EQ(missing[i]["plugin"], rows[i].plugin);
        EXPECT_EQ(missing[i]["status"], rows[i].status);
        EXPECT_EQ(missing[i]["installable"], rows[i].installable);
        // Row 0 is the broken plugin and the only one with an error text; a plugin that is simply
        // absent has null there.
        EXPECT_EQ(missing[i]["error"].is_null(), i != 0);
    }
    EXPECT_TRUE(missing[0]["error"].get<std::string>().starts_with("清单解析失败：")) << missing[0]["error"];
    // An unknown model still gets a row, with an empty title, its bare id and a manual text that
    // explains the gap. It therefore counts in models_total and keeps ok false.
    EXPECT_EQ(vx::json::write((*reply)["models"]),
              R"([{"id":"nowhere","title":"","state":"missing","downloadable":false,)"
              R"("manual":"模型清单里没有这个 id（提供它的插件可能没装好）","used_by":["demo:make"],"needs":[]}])");
    // A plugin counts as fine once its manifest loads, even if a model its node asks for is
    // unknown.
    EXPECT_EQ((*reply)["plugins_ok"], Json::array({"demo"}));
    EXPECT_EQ((*reply)["models_total"], 1);
    EXPECT_EQ((*reply)["ok"], false);
}

TEST(PluginRegistry, OneBuiltInExample) {
    // This entry is why the other tests expect text-tools to be installable. Its source is a
    // relative path, and it carries no checksum.
    auto registry = load_plugin_registry();
    ASSERT_EQ(registry.size(), 1u);
    EXPECT_EQ(registry[0].name, "text-tools");
    EXPECT_EQ(registry[0].url, "config/samples/text-tools");
    EXPECT_FALSE(registry[0].sha256.has_value());
}

}  // namespace
}  // namespace vx::app::flow
