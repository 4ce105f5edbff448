// The manifest reader and its checks, the built-in manifest's content, and
// the assembly of the manifest in use from plugins and the supplementary
// manifest of a temporary data home.
#include "models_test_util.h"
#include "vx/models/manifest.h"
#include "vx/models/models_messages.h"
#include "vx/models/readiness.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace vx::models {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string parse_prefix() {
    std::string t{msg::kManifestParseFailed};
    return t.substr(0, t.find("{}"));
}

TEST(ModelManifest, BuiltinHasTheTwentyTwoModelsInOrder) {
    auto catalog = parse_model_catalog(builtin_manifest_text());
    ASSERT_TRUE(catalog) << catalog.error();
    EXPECT_EQ(catalog->version, 1u);
    std::vector<std::string> ids;
    for (auto& e : catalog->models) ids.push_back(e.id);
    EXPECT_THAT(ids, ElementsAre("flux-dev-gguf", "flux-fill-gguf", "flux-kontext-gguf", "flux-text-encoders",
                                 "flux-vae", "qwen-image-edit", "pulid-flux", "flux-redux", "realesrgan-x4",
                                 "sd15", "flux-tokenizers", "prompt-llm", "transcribe-paraformer",
                                 "transcribe-punct", "ltx2-25", "cosyvoice3", "indextts25", "musetalk",
                                 "latentsync", "liveportrait", "h3", "h3-ref2va"));
}

TEST(ModelManifest, BuiltinEntriesMatchTheTable) {
    auto catalog = parse_model_catalog(builtin_manifest_text());
    ASSERT_TRUE(catalog);
    struct Row {
        const char* id;
        const char* title;
        uint64_t size_mb, vram_mb;
        size_t files;
        const char* first_target;
        bool manual, sources;
    };
    const Row rows[] = {
        {"flux-dev-gguf", "FLUX.1-dev（Q6_K 量化）", 9400, 9180, 1, "flux/flux1-dev-Q6_K.gguf", false, true},
        {"flux-text-encoders", "FLUX 文本编码器（T5-XXL + CLIP-L）", 9569, 9120, 2,
         "text_encoders/t5xxl_fp16.safetensors", false, true},
        {"qwen-image-edit", "Qwen-Image-Edit-2511（Q4_K_M · 指令改图 / 身份保持）", 29507, 12288, 8,
         "qwen-image-edit/qwen-image-edit-2511-Q4_K_M.gguf", false, true},
        {"pulid-flux", "PuLID-FLUX 身份锁脸（EVA-CLIP + IDFormer + 人脸检测）", 0, 2900, 4,
         "shared/pulid/EVA02_CLIP_L_336_psz14_s6B.pt", true, false},
        {"sd15", "Stable Diffusion 1.5（fp16 · diffusers 布局）", 2036, 6144, 13, "sd15/model_index.json", false,
         true},
        {"flux-tokenizers", "FLUX 分词器（CLIP-L + T5）", 4, 0, 2, "tokenizers/clip-vit-large-patch14.tokenizer.json",
         true, false},
        {"musetalk", "MuseTalk 口型同步", 4000, 0, 7, "musetalk/onnx/unet_fp16.onnx", true, false},
        {"liveportrait", "LivePortrait 面部驱动", 642, 0, 6, "liveportrait/onnx/warping_spade_opset20.onnx", true,
         false},
        {"h3", "MiniMax H3（音视频联合生成 · int8 DiT + NVFP4 文本编码器）", 42368, 16384, 5,
         "h3/diffusion_models/minimax_h3_fl2va_pruned_int8_convrot.safetensors", true, false},
        {"h3-ref2va", "MiniMax H3 ref2va DiT（参考生视频专用）", 20480, 16384, 1,
         "h3/diffusion_models/minimax_h3_ref2va_pruned_int8_convrot.safetensors", true, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.id);
        const ModelEntry* e = find_model(catalog->models, r.id);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->title, r.title);
        EXPECT_EQ(e->size_mb, r.size_mb);
        EXPECT_EQ(e->vram_mb, r.vram_mb);
        ASSERT_EQ(e->files.size(), r.files);
        EXPECT_EQ(e->files[0].target, r.first_target);
        EXPECT_EQ(e->manual.has_value(), r.manual);
        EXPECT_EQ(!e->sources.empty(), r.sources);
        EXPECT_FALSE(e->desc.empty());
    }
    for (const auto& e : catalog->models)
        for (const auto& f : e.files) EXPECT_EQ(f.bytes, 0u) << f.target;
}

// Every listed file of a downloadable built-in model is among its planned
// targets, so a download can bring the model to "ready".
TEST(ModelManifest, BuiltinSourcesCoverTheirFiles) {
    auto catalog = parse_model_catalog(builtin_manifest_text());
    ASSERT_TRUE(catalog);
    for (const auto& e : catalog->models) {
        SCOPED_TRACE(e.id);
        auto plan = plan_model_download(e);
        ASSERT_TRUE(plan) << plan.error();
        if (e.sources.empty()) continue;
        std::set<std::string> targets;
        for (auto& j : *plan) targets.insert(j.target);
        for (const auto& f : e.files) EXPECT_TRUE(targets.contains(f.target)) << f.target;
    }
}

TEST(ModelManifest, ReadingRules) {
    struct Case {
        const char* name;
        const char* text;
        const char* error;  // null: parses; "" : a reader failure
    };
    const std::string blank{msg::kBlankModelId};
    const std::string none = fmt::format(msg::kNoFilesNoSources, "m");
    const Case cases[] = {
        {"empty object", "{}", nullptr},
        {"notes ignored everywhere",
         R"({"_读我":["x"],"models":[{"id":"m","title":"t","_读我":1,"files":[{"target":"a","x":2}],
             "sources":[{"kind":"other","_读我":"y"}]}]})",
         nullptr},
        {"hand-installed entry", R"({"models":[{"id":"m","title":"t","files":[{"target":"a"}],"manual":null}]})",
         nullptr},
        {"sources only", R"({"models":[{"id":"m","title":"t","sources":[{"kind":"url"}]}]})", nullptr},
        {"array form", R"({"models":[["m","t","",0,0,[["a"]]]]})", nullptr},
        {"fractional version", R"({"version":1.5})", ""},
        {"negative version", R"({"version":-1})", ""},
        {"quoted version", R"({"version":"1"})", ""},
        {"version out of range", R"({"version":4294967296})", ""},
        {"desc null", R"({"models":[{"id":"m","title":"t","desc":null,"files":[{"target":"a"}]}]})", ""},
        {"duplicate key", R"({"models":[{"id":"m","id":"n","title":"t","files":[{"target":"a"}]}]})", ""},
        {"missing title", R"({"models":[{"id":"m","files":[{"target":"a"}]}]})", ""},
        {"trailing text", "{} x", ""},
        {"top level string", R"("x")", ""},
        {"blank id", R"({"models":[{"id":"   ","title":"t","files":[{"target":"a"}]}]})", blank.c_str()},
        {"ideographic blank id", "{\"models\":[{\"id\":\"\u3000\",\"title\":\"t\",\"files\":[{\"target\":\"a\"}]}]}",
         blank.c_str()},
        {"neither files nor sources", R"({"models":[{"id":"m","title":"t"}]})", none.c_str()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_model_catalog(c.text);
        if (c.error == nullptr) {
            EXPECT_TRUE(r) << r.error();
        } else if (*c.error == 0) {
            ASSERT_FALSE(r);
            EXPECT_THAT(r.error(), StartsWith(parse_prefix()));
            EXPECT_THAT(r.error(), HasSubstr("line"));
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
    }
    EXPECT_THAT(parse_model_catalog("5").error(), HasSubstr("struct ModelCatalog"));
    EXPECT_TRUE(parse_model_catalog("[7,[]]"));  // the array form of the catalogue
}

TEST(ModelManifest, ValuesStayAsWritten) {
    auto r = parse_model_catalog(R"({"models":[
        {"id":" m ","title":"t","files":[{"target":"a","sha256":null}]},
        {"id":" m ","title":"u","files":[{"target":"b","bytes":0}]}]})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->version, 1u);
    ASSERT_EQ(r->models.size(), 2u);  // duplicates inside one text stay
    EXPECT_EQ(r->models[0].id, " m ");
    EXPECT_FALSE(r->models[0].files[0].sha256);
    EXPECT_FALSE(r->models[0].manual);
    EXPECT_EQ(r->models[1].files[0].bytes, 0u);
}

ModelEntry model(std::string id, std::string title = "t") {
    ModelEntry e;
    e.id = std::move(id);
    e.title = std::move(title);
    e.files.push_back({"f.bin", 0, std::nullopt});
    return e;
}

TEST(ModelManifest, PrefixAndMerge) {
    std::vector<ModelEntry> base = {model("a"), model("b")};
    auto prefixed = prefix_plugin_models("plug", std::vector<ModelEntry>{model("flux-vae"), model("a")});
    ASSERT_EQ(prefixed.size(), 2u);
    EXPECT_EQ(prefixed[0].id, "plug/flux-vae");
    EXPECT_EQ(prefixed[0].files, model("x").files);

    std::vector<ModelEntry> more = {model("b", "later"), model("c", "first c"), model("c", "second c")};
    merge_plugin_models(base, more);
    ASSERT_EQ(base.size(), 3u);
    EXPECT_EQ(base[1].title, "t");
    EXPECT_EQ(base[2].title, "first c");
}

records::PluginManifest plugin(std::string name, std::vector<ModelEntry> models) {
    records::PluginManifest p;
    p.name = std::move(name);
    p.models = std::move(models);
    return p;
}

std::string supplement(const std::vector<ModelEntry>& entries) {
    ModelCatalog c;
    c.models = entries;
    return vx::to_json_text_pretty(c);
}

TEST(ModelManifest, LoadMergesPluginsAndTheSupplementaryManifest) {
    test::Home home;
    const auto file = supplementary_manifest_path();
    EXPECT_EQ(file, home.data_home() / "output" / "flow" / "packages" / "models.json");
    std::filesystem::create_directories(file.parent_path());
    vx::testing::write_file(file, supplement({model("flux-vae", "dropped"), model("extra"),
                                              model("p1/m", "loses to the plugin"), model("extra", "dup")}));
    const std::vector<records::PluginManifest> plugins = {plugin("p1", {model("m", "plugin one"), model("flux-vae")}),
                                                          plugin("p1", {model("m", "second plugin")})};
    auto catalog = load_model_manifest(plugins);
    ASSERT_TRUE(catalog) << catalog.error();
    ASSERT_EQ(catalog->models.size(), 22u + 3u);
    EXPECT_EQ(find_model(catalog->models, "flux-vae")->title, "FLUX VAE（ae.safetensors）");
    EXPECT_EQ(catalog->models[22].id, "p1/m");
    EXPECT_EQ(catalog->models[22].title, "plugin one");
    EXPECT_EQ(catalog->models[23].id, "p1/flux-vae");
    EXPECT_EQ(catalog->models[24].id, "extra");
    EXPECT_EQ(catalog->models[24].title, "t");
}

TEST(ModelManifest, FaultySupplementaryManifestAddsNothing) {
    test::Home home;
    const auto file = supplementary_manifest_path();
    std::filesystem::create_directories(file.parent_path());
    const std::string bad_entry = R"({"models":[{"id":"ok","title":"t","files":[{"target":"a"}]},{"id":"","title":"t","files":[{"target":"b"}]}]})";
    for (const std::string& text : {std::string("not json"), bad_entry}) {
        vx::testing::write_file(file, text);
        auto catalog = load_model_manifest({});
        ASSERT_TRUE(catalog);
        EXPECT_EQ(catalog->models.size(), 22u) << text;
    }
    std::filesystem::remove(file);
    auto without = load_model_manifest({});
    ASSERT_TRUE(without);
    EXPECT_EQ(without->models.size(), 22u);
}

}  // namespace
}  // namespace vx::models
