// Every built-in card and template against the models its work loads, through
// the dispatcher on a fresh data home: the graph check and the pre-run check
// name each model a card's node operation or worker job loads (a session's
// init loads its whole model folder, so every step of a chain needs it), and
// with those files in place the models read ready and the refusal names none.
#include "vx/catalog/builtin_node_types.h"
#include "vx/dispatch/dispatch.h"
#include "vx/dispatch/invoke.h"
#include "vx/kernel/kernel.h"
#include "vx/models/manifest.h"
#include "vx/paths.h"
#include "vx/shell/output_dirs.h"
#include "vx/standin/model_files.h"
#include "vx/testing/test_home.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace vx::app::flow {
namespace {

using Ids = std::set<std::string>;

const Ids kFlux = {"flux-dev-gguf", "flux-text-encoders", "flux-tokenizers", "flux-vae"};

// The models the work of a card with its default params loads.
const std::map<std::string, Ids> kLoads = {
    {"prompt:text.optimize", {"prompt-llm"}},
    {"prompt:image.optimize", {"prompt-llm"}},
    {"prompt:storyboard", {"prompt-llm"}},
    {"prompt:edit.optimize", {"prompt-llm"}},
    {"transcribe:audio.transcribe", {"transcribe-paraformer", "transcribe-punct"}},
    {"transcribe:asr.transcribe", {"transcribe-paraformer"}},
    {"transcribe:asr.punctuate", {"transcribe-punct"}},
    // The sentence is encoded, the crop inpainted and decoded in one job.
    {"flux:image.local_edit", kFlux},
    {"cond:cond.text_encode", {"flux-text-encoders", "flux-tokenizers"}},
    {"latent:latent.empty", {}},
    {"latent:latent.encode", {"flux-vae"}},
    {"latent:latent.sample", {"flux-dev-gguf"}},
    {"latent:latent.decode", {"flux-vae"}},
    {"latent:latent.inpaint", {"flux-dev-gguf", "flux-vae"}},
    {"latent:kontext.sample", {"flux-kontext-gguf", "flux-text-encoders", "flux-vae", "flux-tokenizers"}},
    {"qwen:image.edit", {"qwen-image-edit"}},
    {"pulid:pulid.id_encode", {"pulid-flux"}},
    {"pulid:pulid.sample", {"flux-dev-gguf", "pulid-flux"}},
    {"redux:redux.encode", {"flux-redux"}},
    {"image:image.upscale", {"realesrgan-x4"}},
    {"image:image.sheet", {}},
    {"image:image.cell", {}},
    {"mask:mask.invert", {}},
    {"mask:mask.dilate", {}},
    {"mask:mask.erode", {}},
    {"mask:mask.bbox", {}},
    {"mask:mask.composite", {}},
    {"ltx2:video.t2v", {"ltx2-25"}},
    {"h3:video.av.t2v", {"h3"}},
    {"h3:video.av.i2v", {"h3"}},
    {"h3:video.av.ref2v", {"h3", "h3-ref2va"}},
    {"ltx2:video.chain", {"ltx2-25"}},
    {"ltx2:ltx.denoise", {"ltx2-25"}},
    {"ltx2:ltx.decode", {"ltx2-25"}},
    {"ltx2:ltx.encode", {}},  // ffmpeg packs the frames
    {"tts:tts.synthesize", {"cosyvoice3"}},
    {"cosyvoice3:cv.ref_feat", {"cosyvoice3"}},
    {"cosyvoice3:cv.token_gen", {"cosyvoice3"}},
    {"cosyvoice3:cv.vocode", {"cosyvoice3"}},
    {"indextts:it.ref_feat", {"indextts25"}},
    {"indextts:it.token_gen", {"indextts25"}},
    {"indextts:it.vocode", {"indextts25"}},
    {"lipsync:video.lipsync", {"musetalk"}},
    {"musetalk:lip.audio_features", {"musetalk"}},
    {"musetalk:lip.face_align", {"musetalk"}},
    {"musetalk:lip.denoise", {"musetalk"}},
    {"musetalk:lip.composite", {"musetalk"}},
    {"latentsync:ls.audio_features", {"latentsync"}},
    {"latentsync:ls.face_align", {"latentsync"}},
    {"latentsync:ls.denoise", {"latentsync"}},
    {"latentsync:ls.restore", {"latentsync"}},
    {"liveportrait:video.face_drive", {"liveportrait"}},
    {"liveportrait:lp.prepare", {"liveportrait"}},
    {"liveportrait:lp.motion", {"liveportrait"}},
    {"liveportrait:lp.animate", {"liveportrait"}},
    {"liveportrait:lp.pasteback", {"liveportrait"}},
    {"core:image", {}},
    {"core:video", {}},
    {"core:audio", {}},
    {"train:dataset.frames", {}},
    // The transcription worker is started with both of its models.
    {"train:dataset.voice", {"transcribe-paraformer", "transcribe-punct"}},
    {"train:voice.train", {"cosyvoice3"}},
    {"train:indextts.train", {"indextts25"}},
    {"train:lora.train", kFlux},
    {"voice:library.save", {}},
    {"core:preview", {}},
};

// A node's models: the card's own, or Stable Diffusion's for a node set to it.
Ids loads(const Json& node) {
    const Json params = node.value("params", Json::object());
    if (params.value("model", "") == "sd15") return {"sd15"};
    const auto it = kLoads.find(node["type"].get<std::string>());
    return it == kLoads.end() ? Ids{"?"} : it->second;
}

Json graph_of(const Json& nodes, const Json& edges) {
    Json g{{"nodes", Json::array()}, {"edges", edges}};
    for (const Json& n : nodes)
        g["nodes"].push_back({{"id", n["id"]}, {"type", n["type"]}, {"params", n.value("params", Json::object())}});
    return g;
}

// The ids of a template's output cards and of every card they take input
// from, directly or not: a card whose results no output uses does not run.
std::set<std::string> feeding_outputs(const Json& tmpl, const std::set<std::string>& output_types) {
    std::set<std::string> runs;
    for (const Json& n : tmpl["nodes"])
        if (output_types.contains(n["type"].get<std::string>())) runs.insert(n["id"].get<std::string>());
    for (size_t before = 0; before != runs.size();) {
        before = runs.size();
        for (const Json& e : tmpl["edges"])
            if (runs.contains(e["to"].get<std::string>())) runs.insert(e["from"].get<std::string>());
    }
    return runs;
}

// A graph to walk: its name, the graph and the models its cards load.
struct Walked {
    std::string name;
    Json graph;
    Ids models;
};

struct CardModels : ::testing::Test {
    vx::testing::TestHome home;
    kernel::Kernel kernel;
    std::vector<Walked> graphs;
    std::set<std::string> catalog_ids;

    void SetUp() override {
        vx::paths::testing::reset();
        ASSERT_TRUE(kernel.init());
        restart_dispatcher(kernel);
        auto types = invoke("flow_list_node_types", Json::object());
        ASSERT_TRUE(types) << types.error();
        std::set<std::string> keys, outputs;
        for (const Json& t : *types) {
            const std::string key = t["key"];
            keys.insert(key);
            if (t["is_output"] == true) outputs.insert(key);
            const Json node{{"id", "n"}, {"type", key}};
            graphs.push_back({key, graph_of(Json::array({node}), Json::array()), loads(node)});
        }
        std::set<std::string> known;
        for (const auto& [key, _] : kLoads) known.insert(key);
        ASSERT_EQ(keys, known) << "a card without its row in the table";
        auto templates = invoke("flow_list_templates", Json::object());
        ASSERT_TRUE(templates) << templates.error();
        for (const Json& t : *templates) {
            Walked w{"template " + t["id"].get<std::string>(), graph_of(t["nodes"], t["edges"]), {}};
            const auto runs = feeding_outputs(t, outputs);
            for (const Json& n : t["nodes"])
                if (runs.contains(n["id"].get<std::string>())) w.models.merge(loads(n));
            graphs.push_back(std::move(w));
        }
        auto catalog = models::parse_model_catalog(models::builtin_manifest_text());
        ASSERT_TRUE(catalog);
        for (const auto& m : catalog->models) catalog_ids.insert(m.id);
    }
    void TearDown() override {
        stop_dispatcher();
        vx::paths::testing::reset();
    }

    // The models the graph check lists, and those of them in the given state.
    std::pair<Ids, Ids> checked(const Json& graph, std::string_view state) {
        auto check = invoke("flow_check_graph", {{"graph", graph}});
        EXPECT_TRUE(check) << check.error();
        Ids all, in_state;
        if (!check) return {};
        for (const Json& m : (*check)["models"]) {
            all.insert(m["id"].get<std::string>());
            if (m["state"] == state) in_state.insert(m["id"].get<std::string>());
        }
        return {all, in_state};
    }

    // The models the pre-run refusal names; a template's graph validates,
    // so its refusal is the dependency list.
    Ids refused_for(const Json& graph) {
        auto run = invoke("flow_run", {{"graph", graph}, {"executionId", "walk"}});
        Ids named;
        if (run) {
            ADD_FAILURE() << "the run started: " << run->dump();
            return named;
        }
        for (const auto& id : catalog_ids)
            if (run.error().find(fmt::format("（{}）—— 「", id)) != std::string::npos) named.insert(id);
        return named;
    }
};

TEST_F(CardModels, EveryCardAndTemplateNamesTheModelsItsWorkLoads) {
    for (const auto& w : graphs) {
        const auto [listed, missing] = checked(w.graph, "missing");
        EXPECT_EQ(listed, w.models) << w.name;
        EXPECT_EQ(missing, w.models) << w.name;
        if (w.name.starts_with("template ")) { EXPECT_EQ(refused_for(w.graph), w.models) << w.name; }
    }

    // With the files of every model a card or template names in place, each
    // of them reads ready and the refusal names no model.
    Ids named;
    for (const auto& w : graphs) named.insert(w.models.begin(), w.models.end());
    vx::standin::place_model_files(std::vector<std::string>(named.begin(), named.end()));
    // The IndexTTS trainer also reads the base model's exported "onnx_25/".
    std::filesystem::create_directories(models::models_dir() / "index-tts" / "checkpoints_25" / "onnx_25");
    for (const auto& w : graphs) {
        const auto [listed, ready] = checked(w.graph, "ready");
        EXPECT_EQ(ready, w.models) << w.name;
        if (w.name.starts_with("template ")) { EXPECT_EQ(refused_for(w.graph), Ids{}) << w.name; }
    }
}

Json one_node(const std::string& type, const Json& params) {
    return {{"nodes", Json::array({{{"id", "n"}, {"type", type}, {"params", params}}})}, {"edges", Json::array()}};
}

// A speech card that names a trained voice runs on the voice's own engine,
// whatever its "model" says: the checks ask for that engine's model, and for
// its worker program (a trained CosyVoice3 voice runs in this process). A
// name with no training output keeps the card's model (its run refuses it).
TEST_F(CardModels, ASpeechCardIsCheckedByItsTrainedVoicesEngine) {
    const std::filesystem::path library = voice_library_dir();
    std::filesystem::create_directories(library / "cv");
    vx::testing::write_file(library / "cv" / "flow_decoder.safetensors", "w");
    std::filesystem::create_directories(library / "it" / "onnx_25");
    vx::testing::write_file(library / "it" / "reference.wav", "r");
    struct Case {
        std::string model, voice;
        Ids models, workers;
    } cases[] = {
        {"cosyvoice3", "it", {"indextts25"}, {"indextts"}},
        {"cosyvoice3", " it ", {"indextts25"}, {"indextts"}},
        {"indextts", "cv", {"cosyvoice3"}, {}},
        {"indextts", "nobody", {"indextts25"}, {}},
        {"indextts", "", {"indextts25"}, {"indextts"}},
    };
    for (const auto& c : cases) {
        const Json graph = one_node("tts:tts.synthesize", {{"text", "你好"}, {"model", c.model}, {"voice", c.voice}});
        const std::string what = c.model + " with voice '" + c.voice + "'";
        auto check = invoke("flow_check_graph", {{"graph", graph}});
        ASSERT_TRUE(check) << check.error();
        Ids listed, workers;
        for (const Json& m : (*check)["models"]) listed.insert(m["id"].get<std::string>());
        for (const Json& w : (*check)["workers_missing"]) workers.insert(w["worker"].get<std::string>());
        EXPECT_EQ(listed, c.models) << what;
        EXPECT_EQ(workers, c.workers) << what;
        EXPECT_EQ(refused_for(graph), c.models) << what;
    }
    // With the voice's model in place the IndexTTS voice reads ready.
    vx::standin::place_model_files({"indextts25"});
    const auto [listed, ready] = checked(one_node("tts:tts.synthesize", {{"model", "cosyvoice3"}, {"voice", "it"}}), "ready");
    EXPECT_EQ(ready, Ids{"indextts25"});
}

// The IndexTTS trainer starts from the base model's "gpt.pth" and its
// exported "onnx_25/": with only the entry's files in place the model is not
// ready for it and the refusal names what the trainer lacks.
TEST_F(CardModels, TheIndexttsTrainerIsReadyOnlyWithItsBaseModel) {
    const Json graph = one_node("train:indextts.train", {{"name", "v"}, {"dataset", (home.root() / "clips").string()}});
    const std::filesystem::path base = models::models_dir() / "index-tts" / "checkpoints_25";
    const std::string lacks = "未找到 IndexTTS 基础模型: " + base.string() + "（需要 onnx_25/ 与 gpt.pth）";
    auto row = [&] {
        auto check = invoke("flow_check_graph", {{"graph", graph}});
        EXPECT_TRUE(check) << check.error();
        return check ? (*check)["models"][0] : Json();
    };
    auto refusal = [&] {
        auto run = invoke("flow_run", {{"graph", graph}, {"executionId", "trainer"}});
        EXPECT_FALSE(run) << run->dump();
        return run ? std::string() : run.error();
    };
    EXPECT_EQ(row()["needs"], Json::array({lacks}));
    std::string refused = refusal();
    EXPECT_NE(refused.find("「train:indextts.train」需要，未下载；" + lacks), std::string::npos) << refused;

    vx::standin::place_model_files({"indextts25"});
    EXPECT_EQ(row()["state"], "partial");
    EXPECT_EQ(row()["needs"], Json::array({lacks}));
    refused = refusal();
    EXPECT_NE(refused.find("• IndexTTS-2.5 语音合成（indextts25）—— 「train:indextts.train」需要，只下了一部分；" + lacks +
                           "；IndexTTS-2.5 权重来源未在本仓库记录"),
              std::string::npos)
        << refused;

    std::filesystem::create_directories(base / "onnx_25");
    EXPECT_EQ(row()["state"], "ready");
    EXPECT_EQ(row()["needs"], Json::array());
    refused = refusal();
    EXPECT_EQ(refused.find("indextts25"), std::string::npos) << refused;
}

}  // namespace
}  // namespace vx::app::flow
