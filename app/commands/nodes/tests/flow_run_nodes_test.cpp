// Whole runs through flow_run (vx::app::invoke) on real files: an image
// loader feeding a character sheet, a cell cut from it, a mask dilated by
// ffmpeg and measured, and two nodes of a plugin whose worker is the
// stand-in, sharing one process that the run's end shuts down; a FLUX
// text-to-image chain on one flux process, and the LTX-2 denoise, decode and
// encode steps on one ltx2 process ending in a real MP4; a speech card and a
// lip-sync card expanded by flow_expand_spec, each chain on one session.
#include "vx/dispatch/dispatch.h"
#include "vx/dispatch/invoke.h"
#include "vx/flow/nodes/pixels.h"
#include "vx/flow/workers/run_context.h"
#include "vx/kernel/kernel.h"
#include "vx/models/manifest.h"
#include "vx/models/readiness.h"
#include "vx/paths.h"
#include "vx/process.h"
#include "vx/shell/output_dirs.h"
#include "vx/standin/model_files.h"
#include "vx/standin/standin_testing.h"
#include "vx/testing/test_home.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <set>

namespace fs = std::filesystem;
using namespace vx::app;

namespace {

// The same name serves twice: role_exe turns it into the command in the plugin's manifest, and
// read_record finds by it what that process wrote. The two must agree, or the plugin checks would
// read an empty record.
constexpr std::string_view kPlugin = "vexlume-plugin-standin";

// Keeps the order of the record, so a test can index the result as a sequence; the kinds asked for
// here are "start", "stdin" and "exit". An entry with no "event" key counts as an empty kind and
// is passed over.
std::vector<vx::Json> record_events(std::string_view event, std::string_view role = kPlugin) {
    std::vector<vx::Json> out;
    for (auto& e : vx::standin::read_record(role))
        if (e.value("event", "") == event) out.push_back(e);
    return out;
}

// Gives each test its own data home, kernel and dispatcher. The order of the members matters: the
// kernel is built after the home and destroyed before it, so the folders outlive the kernel that
// uses them.
struct FlowRunNodes : ::testing::Test {
    vx::testing::TestHome home;
    vx::kernel::Kernel kernel;

    // The path state is reset before the kernel initialises, and the dispatcher comes last because
    // it is handed the kernel. If init fails, the assertion leaves before the dispatcher is
    // started; gtest then skips the test body but still calls TearDown.
    void SetUp() override {
        vx::paths::testing::reset();
        ASSERT_TRUE(kernel.init());
        restart_dispatcher(kernel);
    }
    // The dispatcher was given a reference to the kernel, so it is stopped here, while the kernel
    // member still exists; members are destroyed only after this body returns.
    void TearDown() override {
        stop_dispatcher();
        vx::paths::testing::reset();
    }
    // The two names do different work: `worker` picks the path below the data home where the
    // executable is expected, and `role` is the name its record is read by, for example "flux" and
    // "vexlume-flux-worker". Call it before the run that needs the worker.
    void install(std::string_view role, std::string_view worker) {
        vx::standin::install_role(role, flow::builtin_worker_exe(home.data_home(), worker));
    }
    // Runs the graph and returns node id -> outputs.
    std::map<std::string, vx::Json> run_graph(std::string_view graph_text, std::string id) {
        // The execution id also names the run's output folder, so a test that gives an id can find
        // its artifacts under it.
        auto outcome = invoke("flow_run", {{"graph", vx::json::parse(graph_text).value()}, {"executionId", id}});
        // The ASSERT macros return without a value and cannot be used in a function that returns a
        // map, so failures are recorded with EXPECT. A failed call gives an empty map, which is
        // why callers assert that their last node is present before they read its ports.
        EXPECT_TRUE(outcome) << outcome.error();
        if (!outcome) return {};
        EXPECT_EQ((*outcome)["status"], "succeeded") << outcome->dump();
        std::map<std::string, vx::Json> outputs;
        // Keyed by id, so that no test depends on the order in which the run lists its nodes.
        for (const auto& n : (*outcome)["nodes"]) outputs[n["nodeId"].get<std::string>()] = n["outputs"];
        return outputs;
    }
};

// A loader takes its file's name as given: blanks at its end or start are
// part of the name, the output names the file with them, and a relative name
// is below the data home.
TEST_F(FlowRunNodes, LoaderTakesTheFileNameAsGiven) {
    const std::string trailing = (home.root() / "t.png ").string();
    // Three letters are no decodable picture, so the successful cases below also show that the
    // loader passes the path on without reading pixels.
    vx::testing::write_file(trailing, "PNG");
    vx::testing::write_file(home.data_home() / "  lead.png", "PNG");
    // Runs a graph of one node and folds the result into one string, the output path or "error: "
    // and the message, so that good and bad names are compared in the same way.
    auto image = [&](const std::string& path) -> std::string {
        const vx::Json graph = {{"nodes", {{{"id", "img"}, {"type", "core:image"}, {"params", {{"path", path}}}}}},
                                {"edges", vx::Json::array()}};
        auto outcome = invoke("flow_run", {{"graph", graph}});
        if (!outcome) return "error: " + outcome.error();
        const vx::Json& node = (*outcome)["nodes"][0];
        // A node that fails does not make invoke fail: the outcome is there, but the node has no
        // image output and carries its own error text. The whole outcome is the fallback, so an
        // unexpected shape shows up in the failure message.
        if (auto out = node["outputs"].find("image"); out != node["outputs"].end()) return out->get<std::string>();
        return "error: " + node.value("error", outcome->dump());
    };
    EXPECT_EQ(image(trailing), trailing);
    EXPECT_EQ(image("  lead.png"), (home.data_home() / "  lead.png").string());
    // Only the name with the blank at its end exists on disk. If the loader trimmed names or tried
    // near matches, this case or the first one would come out differently.
    const std::string trimmed = (home.root() / "t.png").string();
    EXPECT_EQ(image(trimmed), "error: 图片文件不存在：" + trimmed);
    // One blank in front means the path no longer begins with a slash, so it is relative and the
    // entire text, inner slashes included, is appended to the data home.
    EXPECT_EQ(image(" " + trailing), "error: 图片文件不存在：" + (home.data_home() / (" " + trailing)).string());
}

TEST_F(FlowRunNodes, SheetCellMaskAndPluginNodesRunEndToEnd) {
    // A 600 × 900 black view with a white figure.
    vx::app::flow::pixels::Image view = vx::app::flow::pixels::Image::filled(600, 900, {0, 0, 0, 255});
    // The figure covers x 200 to 399 and y 100 to 799, so it is 200 × 700. Three bytes are set for
    // each pixel, the colour channels, and alpha keeps the 255 of the fill.
    for (int y = 100; y < 800; ++y)
        for (int x = 200; x < 400; ++x) std::fill_n(view.at(x, y), 3, 255);
    const fs::path view_path = home.root() / "view.png";
    ASSERT_TRUE(vx::app::flow::pixels::write_png(view_path, view));

    // The plugin's name and the capability together make the node type "demo:stamp" used in the
    // graph. The file is written after SetUp has started the kernel, so the run has to find a
    // plugin that was not there at init. Doubled braces are fmt's escape for single ones.
    const std::string manifest = fmt::format(
        R"({{"name":"demo","version":"1.0","runtime":{{"command":["{}"]}},"nodes":[{{"capability":"stamp","title":"盖章",
            "inputs":[{{"name":"input","label":"入","type":"image","required":true}}],
            "outputs":[{{"name":"out","label":"出","type":"image","required":true}}]}}]}})",
        vx::standin::role_exe(kPlugin).string());
    vx::testing::write_file(home.data_home() / "plugins" / "demo" / "plugin.json", manifest);

    // The picture goes src, sheet, cell, dil, and there the graph forks: one branch measures the
    // mask and shows the box, the other sends it through p1 and then p2. The edge between p1 and
    // p2 fixes the order of the two plugin jobs, on which the indexes into the record below rely.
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
    ASSERT_EQ((*outcome)["status"], "succeeded") << outcome->dump();

    std::map<std::string, vx::Json> outputs;
    for (const auto& n : (*outcome)["nodes"]) outputs[n["nodeId"].get<std::string>()] = n["outputs"];
    const fs::path artifacts = flow_output_dir() / "nodes-e2e" / "artifacts";
    // The first element spells out std::pair so that the bare braces after it have a type to
    // convert to. The loader is left out, since its output is the view in the home folder and not
    // a file of this run.
    for (auto [id, port] : {std::pair{"sheet", "image"}, {"cell", "image"}, {"dil", "mask"}, {"box", "mask"}}) {
        const fs::path p = outputs[id][port].get<std::string>();
        EXPECT_EQ(p.parent_path(), artifacts) << id;
        EXPECT_TRUE(fs::is_regular_file(p)) << id;
    }
    // The cell is the figure cut out of the board and trimmed; dilation adds
    // 3 pixels on every side of its white part, which bbox measures.
    auto cell = vx::app::flow::pixels::load_rgba(outputs["cell"]["image"].get<std::string>());
    ASSERT_TRUE(cell);
    // The box starts inside out, minima at the size and maxima at -1, so the first white pixel
    // sets all four. A cell with no white pixel leaves x1 at -1, which the assertion after the
    // loop catches. Red alone decides, at 128 or more.
    int x0 = cell->width, y0 = cell->height, x1 = -1, y1 = -1;
    for (int y = 0; y < cell->height; ++y)
        for (int x = 0; x < cell->width; ++x)
            if (cell->at(x, y)[0] >= 128) x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
    ASSERT_GE(x1, 0);
    // The bbox port carries JSON as text inside a string, so it is parsed a second time here.
    auto box = vx::json::parse(outputs["box"]["bbox"].get<std::string>()).value();
    EXPECT_EQ(box["iw"], cell->width);
    // With x0 = 10 and x1 = 209 the box must start at 7 and be 209 - 10 + 1 + 6 = 206 wide; pad 0
    // adds nothing. This needs at least 3 pixels of room around the figure inside the cell,
    // because the mask keeps the cell's width and cannot grow past its edge.
    EXPECT_EQ(box["x"], x0 - 3);
    EXPECT_EQ(box["y"], y0 - 3);
    EXPECT_EQ(box["w"], x1 - x0 + 1 + 6);
    EXPECT_EQ(box["h"], y1 - y0 + 1 + 6);
    // The preview node hands its value input on as "out" unchanged.
    EXPECT_EQ(outputs["show"]["out"], outputs["box"]["bbox"]);

    // Both plugin nodes ran on one stand-in process, shut down at the run's end.
    EXPECT_EQ(fs::path(outputs["p2"]["out"].get<std::string>()).parent_path(), artifacts);
    EXPECT_EQ(record_events("start").size(), 1u);
    auto lines = record_events("stdin");
    // Two jobs and the shutdown line. This worker gets no init line, so index 0 is already p1's
    // job.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["line"]["cmd"], "stamp");
    // A connected port arrives as a job field named after the port, holding the path that the
    // upstream node put out.
    EXPECT_EQ(lines[0]["line"]["input"], outputs["dil"]["mask"]);
    EXPECT_EQ(lines[1]["line"]["text"], "two");
    // The whole object is compared, so the shutdown line may carry no other field.
    EXPECT_EQ(lines[2]["line"], vx::Json({{"cmd", "shutdown"}}));
    // Code 0 shows that the process ended by itself after the shutdown line. at(0) throws if no
    // exit was recorded, which gtest reports as a failure, where an index on an empty vector would
    // be undefined.
    EXPECT_EQ(record_events("exit").at(0)["code"], 0);
}

TEST_F(FlowRunNodes, FluxChainRunsOnOneProcessAndEndsInAnImageOfTheRequestedSize) {
    constexpr std::string_view kFlux = "vexlume-flux-worker";
    // The worker and its model files must both be in place before the graph runs.
    install(kFlux, "flux");
    vx::standin::place_model_files({"flux-text-encoders", "flux-tokenizers", "flux-dev-gguf", "flux-vae"});
    auto outputs = run_graph(R"({"nodes":[
        {"id":"enc","type":"cond:cond.text_encode","params":{"prompt":"a lighthouse"}},
        {"id":"noise","type":"latent:latent.empty","params":{"width":96,"height":64,"seed":7}},
        {"id":"sample","type":"latent:latent.sample","params":{"steps":4}},
        {"id":"dec","type":"latent:latent.decode","params":{}}],
      "edges":[
        {"from":"enc","from_port":"conditioning","to":"sample","to_port":"conditioning"},
        {"from":"noise","from_port":"latent","to":"sample","to_port":"latent"},
        {"from":"sample","from_port":"latent","to":"dec","to_port":"latent"}]})",
                             "flux-chain");
    // Indexing a std::map adds a missing key, so without this check a failed run would go on with
    // an empty value and fail later in a less telling place.
    ASSERT_TRUE(outputs.contains("dec"));
    auto image = flow::pixels::load_rgba(outputs["dec"]["image"].get<std::string>());
    ASSERT_TRUE(image) << image.error();
    // Only the noise node is given 96 × 64. The decode node has no size of its own, so the size
    // had to travel through the latent files of the steps between.
    EXPECT_EQ(image->width, 96);
    EXPECT_EQ(image->height, 64);

    EXPECT_EQ(record_events("start", kFlux).size(), 1u);
    auto lines = record_events("stdin", kFlux);
    // Four operator jobs and the shutdown line.
    ASSERT_EQ(lines.size(), 5u);
    // The two start nodes in either order, no init line before them.
    std::set<std::string> first_two = {lines[0]["line"]["cmd"], lines[1]["line"]["cmd"]};
    // Neither node has an incoming edge, so a set is compared and not a sequence. The sample node
    // waits for both, so from index 2 on the order is fixed.
    EXPECT_EQ(first_two, (std::set<std::string>{"op_text_encode", "op_empty_latent"}));
    // The job names the very files that the two earlier nodes reported, which shows that the edges
    // were resolved to their outputs.
    EXPECT_EQ(lines[2]["line"]["latent"], outputs["noise"]["latent"]);
    EXPECT_EQ(lines[2]["line"]["conditioning"], outputs["enc"]["conditioning"]);
    EXPECT_EQ(lines[3]["line"]["cmd"], "op_decode");
    EXPECT_EQ(lines[4]["line"], vx::Json({{"cmd", "shutdown"}}));
    EXPECT_EQ(record_events("exit", kFlux).at(0)["code"], 0);
}

TEST_F(FlowRunNodes, LtxStepsShareOneProcessAndEncodeARealVideo) {
    constexpr std::string_view kLtx2 = "vexlume-ltx2-worker";
    install(kLtx2, "ltx2");
    vx::standin::place_model_files({"ltx2-25"});
    auto outputs = run_graph(R"({"nodes":[
        {"id":"den","type":"ltx2:ltx.denoise","params":{"prompt":"海浪","width":64,"height":48,"frames":6,"seed":-5}},
        {"id":"dec","type":"ltx2:ltx.decode","params":{}},
        {"id":"enc","type":"ltx2:ltx.encode","params":{"fps":12}}],
      "edges":[
        {"from":"den","from_port":"latents","to":"dec","to_port":"latents"},
        {"from":"dec","from_port":"frames","to":"enc","to_port":"frames"},
        {"from":"dec","from_port":"audio","to":"enc","to_port":"audio"}]})",
                             "ltx-steps");
    // Encode is the last node of the chain, so its presence shows that the run got through all
    // three steps.
    ASSERT_TRUE(outputs.contains("enc"));
    const std::string video = outputs["enc"]["video"].get<std::string>();
    EXPECT_EQ(fs::path(video).parent_path().filename(), "artifacts");

    vx::ProcessOptions probe;
    // With -count_frames ffprobe decodes the streams and counts, so the number does not rest on
    // what the container claims. The csv form without section names gives one line for each
    // stream, such as "video,6".
    probe.argv = {"ffprobe", "-v", "error", "-count_frames", "-show_entries", "stream=codec_type,nb_read_frames",
                  "-of", "csv=p=0", video};
    auto p = vx::Process::start(std::move(probe));
    ASSERT_TRUE(p);
    auto out = p->collect();
    ASSERT_TRUE(out && out->status.success());
    // Six is the "frames" value given to the denoise node, so no frame was lost or added by decode
    // and encode. The audio stream has a count of its own, which is not checked.
    EXPECT_NE(out->out.find("video,6"), std::string::npos) << out->out;
    EXPECT_NE(out->out.find("audio"), std::string::npos) << out->out;

    // Decode and encode found the denoise step's process running.
    EXPECT_EQ(record_events("start", kLtx2).size(), 1u);
    auto lines = record_events("stdin", kLtx2);
    // The init line comes first and the jobs of denoise, decode and encode follow at 1, 2 and 3,
    // in the order that the edges force.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0]["line"]["cmd"], "init");
    // The graph asks for seed -5; a negative seed is left out of the job altogether and not sent
    // on.
    EXPECT_FALSE(lines[1]["line"].contains("seed"));
    // Port names and job fields differ here: the latents port is sent as bundle_dir and the frames
    // port as frames_dir, while audio keeps its name.
    EXPECT_EQ(lines[2]["line"]["bundle_dir"], outputs["den"]["latents"]);
    EXPECT_EQ(lines[3]["line"]["frames_dir"], outputs["dec"]["frames"]);
    EXPECT_EQ(lines[3]["line"]["audio"], outputs["dec"]["audio"]);
}

TEST_F(FlowRunNodes, PromptsFeedAnEditAndBothVideoFamilies) {
    // Each pair gives the role that the record is read by and the short worker name that the path
    // is built from. All four must be installed before the one run that uses them.
    for (auto [role, worker] : {std::pair{"vexlume-prompt-worker", "prompt"}, {"vexlume-qwen-worker", "qwen"},
                                {"vexlume-ltx2-worker", "ltx2"}, {"vexlume-h3-worker", "h3"}})
        install(role, worker);
    vx::standin::place_model_files({"prompt-llm", "qwen-image-edit", "ltx2-25", "h3"});
    const fs::path face = home.root() / "face.png";
    // The source is 40 × 30 and the edit asks for 32 × 24, so the width check further down can
    // tell the requested size from the source's.
    ASSERT_TRUE(flow::pixels::write_png(face, flow::pixels::Image::filled(40, 30, {90, 60, 30, 255})));
    // The storyboard feeds two branches from separate ports, first_edit to the edit and motion to
    // the h3 video. The ltx node joins the other two, taking its prompt from the optimiser and its
    // image from the edit, so it can start only after both.
    auto outputs = run_graph(fmt::format(R"({{"nodes":[
        {{"id":"src","type":"core:image","params":{{"path":"{}"}}}},
        {{"id":"sb","type":"prompt:storyboard","params":{{"text":"她在雨里奔跑"}}}},
        {{"id":"opt","type":"prompt:text.optimize","params":{{"text":"海边的灯塔","mode":"av"}}}},
        {{"id":"edit","type":"qwen:image.edit","params":{{"width":32,"height":24,"lora":""}}}},
        {{"id":"ltx","type":"ltx2:video.t2v","params":{{"width":64,"height":48,"frames":4}}}},
        {{"id":"h3","type":"h3:video.av.t2v","params":{{"seconds":1,"width":64,"height":48}}}}],
      "edges":[
        {{"from":"sb","from_port":"first_edit","to":"edit","to_port":"prompt"}},
        {{"from":"src","from_port":"image","to":"edit","to_port":"image"}},
        {{"from":"opt","from_port":"text","to":"ltx","to_port":"prompt"}},
        {{"from":"edit","from_port":"image","to":"ltx","to_port":"image"}},
        {{"from":"sb","from_port":"motion","to":"h3","to_port":"prompt"}}]}})",
                                         face.string()),
                             "prompts-videos");
    // These are the ends of the two branches; the nodes read below lie on the way to them.
    ASSERT_TRUE(outputs.contains("h3") && outputs.contains("ltx"));
    auto edited = flow::pixels::load_rgba(outputs["edit"]["image"].get<std::string>());
    ASSERT_TRUE(edited) << edited.error();
    EXPECT_EQ(edited->width, 32);
    EXPECT_TRUE(fs::is_regular_file(outputs["ltx"]["video"].get<std::string>()));

    vx::ProcessOptions probe;
    // Asking for the type and the channel count makes a stereo track read "audio,2".
    probe.argv = {"ffprobe", "-v", "error", "-show_entries", "stream=codec_type,channels", "-of", "csv=p=0",
                  outputs["h3"]["video"].get<std::string>()};
    auto p = vx::Process::start(std::move(probe));
    ASSERT_TRUE(p);
    auto out = p->collect();
    ASSERT_TRUE(out && out->status.success());
    EXPECT_NE(out->out.find("audio,2"), std::string::npos) << out->out;

    // Both prompt nodes used one prompt process on the CPU; the LTX-2 job got
    // the optimised text and the edited picture.
    EXPECT_EQ(record_events("start", "vexlume-prompt-worker").size(), 1u);
    // The start event keeps the environment the process was launched with, so the device choice is
    // checked there and not in a job.
    EXPECT_EQ(record_events("start", "vexlume-prompt-worker").at(0)["env"]["VEXLUME_PROMPT_DEVICE"], "cpu");
    // The job is looked up by its command, because the record also holds lines that are not jobs.
    // If no t2v line was sent the value stays null, and both comparisons below fail.
    vx::Json ltx_job;
    for (auto& e : record_events("stdin", "vexlume-ltx2-worker"))
        if (e["line"].value("cmd", "") == "t2v") ltx_job = e["line"];
    EXPECT_EQ(ltx_job["prompt"], outputs["opt"]["text"]);
    EXPECT_EQ(ltx_job["source_image"], outputs["edit"]["image"]);
}

// The card's chain, as flow_expand_spec gives it, added to `graph` with ids
// "{card}__{suffix}"; `feeds` names the node and port behind a card input,
// `extra` params per chain suffix.
void add_card_chain(vx::Json& graph, std::string_view card, std::string_view type, const vx::Json& params,
                    const std::map<std::string, std::pair<std::string, std::string>>& feeds, const vx::Json& extra) {
    // ASSERT leaves only this helper, and the calling test carries on with a graph that lacks the
    // chain. The callers' check for the chain's last node then stops them.
    auto spec = invoke("flow_expand_spec", {{"nodeType", type}, {"params", params}});
    ASSERT_TRUE(spec) << spec.error();
    // Card "tts" and suffix "voc" give "tts__voc"; the prefix keeps the ids of a chain apart from
    // those of other nodes in the graph.
    auto id = [&](const vx::Json& suffix) { return fmt::format("{}__{}", card, suffix.get<std::string>()); };
    for (const auto& n : (*spec)["nodes"]) {
        // The step's own params are copied and `extra` is laid over them, so an extra value wins
        // over the one from the spec. In the speech test only the step with the suffix "tok" gets
        // the text.
        vx::Json p = n["params"];
        if (auto e = extra.find(n["suffix"].get<std::string>()); e != extra.end()) p.update(*e);
        graph["nodes"].push_back({{"id", id(n["suffix"])}, {"type", n["node_type"]}, {"params", p}});
    }
    for (const auto& e : (*spec)["edges"])
        graph["edges"].push_back(
            {{"from", id(e["from"])}, {"from_port", e["from_port"]}, {"to", id(e["to"])}, {"to_port", e["to_port"]}});
    // A card input is an outer port tied to a port of one inner step, and the two names may
    // differ. Each entry whose port has a feed becomes an edge from the feeding node; an input
    // without a feed stays unconnected.
    for (const auto& in : (*spec)["inputs"])
        if (auto f = feeds.find(in["port"].get<std::string>()); f != feeds.end())
            graph["edges"].push_back({{"from", f->second.first}, {"from_port", f->second.second},
                                      {"to", id(in["suffix"])}, {"to_port", in["node_port"]}});
}

// The speech chain's WAV feeds the lip-sync chain in a second run (in one run
// the GPU gate would take turns between the two sessions).
TEST_F(FlowRunNodes, ExpandedSpeechAndLipsyncCardsRunAsChains) {
    install("vexlume-cosyvoice3-worker", "cosyvoice3");
    install("vexlume-musetalk-worker", "musetalk");
    // Every step of a chain starts its worker's session on the model folder.
    vx::standin::place_model_files({"cosyvoice3", "musetalk"});
    const fs::path ref = home.root() / "ref.wav", clip = home.root() / "clip.mp4";
    // The two commands are joined by &&, so a result of 0 means that both files were made. The
    // clip is 0.4 s at 25 frames a second, which is 10 frames.
    ASSERT_EQ(std::system(fmt::format("ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=d=0.3 '{}' && "
                                      "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=64x48:rate=25 "
                                      "-t 0.4 -c:v libx264 -pix_fmt yuv420p '{}'",
                                      ref.string(), clip.string())
                              .c_str()),
              0);
    auto loader = [](std::string id, std::string type, const fs::path& path) {
        return vx::Json{{"id", id}, {"type", type}, {"params", {{"path", path.string()}}}};
    };
    vx::Json speech = {{"nodes", {loader("ref", "core:audio", ref)}}, {"edges", vx::Json::array()}};
    // The reference text is a parameter of the card and goes through the expansion, while the
    // spoken text is added to the "tok" step afterwards.
    add_card_chain(speech, "tts", "tts:tts.synthesize", {{"model", "cosyvoice3"}, {"prompt_text", "参考"}},
                   {{"ref_audio", {"ref", "audio"}}}, {{"tok", {{"text", "你好"}}}});
    auto voice = run_graph(vx::json::write(speech), "voice-chain");
    ASSERT_TRUE(voice.contains("tts__voc"));

    // The second run loads the WAV by its path, so the file made by the first run has to remain
    // after that run has ended.
    vx::Json lipsync = {{"nodes", {loader("clip", "core:video", clip),
                                   loader("wav", "core:audio", voice["tts__voc"]["audio"].get<std::string>())}},
                        {"edges", vx::Json::array()}};
    add_card_chain(lipsync, "lip", "lipsync:video.lipsync", vx::Json::object(),
                   {{"video", {"clip", "video"}}, {"audio", {"wav", "audio"}}}, vx::Json::object());
    auto mouth = run_graph(vx::json::write(lipsync), "lipsync-chain");
    ASSERT_TRUE(mouth.contains("lip__cp"));
    EXPECT_GT(fs::file_size(mouth["lip__cp"]["video"].get<std::string>()), 0u);

    // Each role took part in only one of the two runs, so its record covers exactly one chain and
    // the counts need no further split.
    for (std::string_view role : {"vexlume-cosyvoice3-worker", "vexlume-musetalk-worker"}) {
        EXPECT_EQ(record_events("start", role).size(), 1u) << role;
        std::size_t inits = 0, steps = 0;
        for (auto& e : record_events("stdin", role)) {
            const std::string cmd = e["line"].value("cmd", "");
            // A comparison adds 0 or 1. Lines that are neither init nor an operator, such as a
            // shutdown, add to neither count.
            inits += cmd == "init";
            steps += cmd.starts_with("op_");
        }
        EXPECT_EQ(inits, 1u) << role;
        // The speech chain sends three operator jobs and the lip-sync chain four, each behind the
        // single init line counted above.
        EXPECT_EQ(steps, role == "vexlume-cosyvoice3-worker" ? 3u : 4u) << role;
    }
}

}  // namespace
