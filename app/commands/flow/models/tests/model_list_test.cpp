// The model panel's listing: the built-in catalogue on an empty models
// folder, presence by size on sparse files, a partly present model, plugin
// models with the node types that use them, all through the dispatcher.
#include "vx/flow/models/model_list.h"

#include "plugin_fixture.h"
#include "vx/dispatch/dispatch.h"
#include "vx/dispatch/invoke.h"
#include "vx/models/manifest.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vx::app::flow {
namespace {

namespace fs = std::filesystem;
using records::ModelEntry;
using records::ModelReadiness;

struct Listing : ::testing::Test {
    fixture::PluginHome home;
    vx::kernel::Kernel kernel;
    void SetUp() override {
        kernel = home.kernel();
        restart_dispatcher(kernel);
    }
    void TearDown() override { stop_dispatcher(); }
    fs::path models() const { return home.data_home() / "models"; }
    // A sparse file of `bytes` bytes at the target under the models folder.
    void put(const std::string& target, uintmax_t bytes) const {
        const fs::path p = models() / target;
        fs::create_directories(p.parent_path());
        vx::testing::write_file(p, "");
        fs::resize_file(p, bytes);
    }
    Json list() const {
        auto r = invoke("flow_list_models", Json::object());
        EXPECT_TRUE(r) << r.error();
        return r ? *r : Json();
    }
    static const Json* row(const Json& reply, std::string_view id) {
        for (const auto& m : reply["models"])
            if (m["id"] == id) return &m;
        return nullptr;
    }
};

TEST_F(Listing, EmptyModelsFolder) {
    fs::create_directories(models());
    const Json reply = list();
    EXPECT_EQ(reply["models_root"], "models");
    EXPECT_EQ(reply["ready"], 0);
    EXPECT_EQ(reply["total"], 22);
    ASSERT_EQ(reply["models"].size(), 22u);
    EXPECT_EQ(reply["models"][0]["id"], "cosyvoice3");
    EXPECT_EQ(reply["models"][21]["id"], "transcribe-punct");
    size_t downloadable = 0;
    std::string previous;
    for (const auto& m : reply["models"]) {
        const auto id = m["id"].get<std::string>();
        EXPECT_LT(previous, id);
        previous = id;
        EXPECT_EQ(m["state"], "missing") << id;
        EXPECT_EQ(m["missing"].size(), m["files"].size()) << id;
        downloadable += m["downloadable"].get<bool>();
        EXPECT_EQ(m["downloadable"].get<bool>(), m["manual"].is_null() || id == "h3-ref2va") << id;
    }
    EXPECT_EQ(downloadable, 13u);
    EXPECT_EQ(vx::json::write((*row(reply, "realesrgan-x4"))["used_by"]), R"(["image:image.upscale"])");
    // The speech type chooses its family by a parameter: both families count.
    EXPECT_EQ((*row(reply, "cosyvoice3"))["used_by"][0], "tts:tts.synthesize");
    EXPECT_EQ((*row(reply, "indextts25"))["used_by"][0], "tts:tts.synthesize");
}

TEST_F(Listing, PresenceBySizeOnSparseFiles) {
    constexpr uintmax_t kBig = 3'000'000'000;
    put("a/exact.bin", kBig);
    put("a/short.bin", kBig - 1);
    put("a/any.bin", 17);
    fs::create_directories(models() / "a" / "folder.bin");
    const struct {
        const char* target;
        uint64_t bytes;
        bool present;
    } cases[] = {
        {"a/exact.bin", kBig, true},      // the stated size
        {"a/short.bin", kBig, false},     // a size other than the stated one
        {"a/any.bin", 0, true},           // no stated size: any size
        {"a/folder.bin", 0, false},       // a folder of the file's name
        {"a/none.bin", 0, false},         // nothing there
        {"../outside.bin", 0, false},     // never looked for outside the root
    };
    ModelEntry entry;
    entry.id = "m";
    for (const auto& c : cases) entry.files.push_back({c.target, c.bytes, std::nullopt});
    const auto rows = collect_model_status_rows(std::span(&entry, 1), models(), {});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].state, ModelReadiness::partial);
    std::vector<std::string> missing;
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(rows[0].files[i].present, cases[i].present) << cases[i].target;
        EXPECT_EQ(rows[0].files[i].bytes, cases[i].bytes);
        if (!cases[i].present) missing.push_back(cases[i].target);
    }
    EXPECT_EQ(rows[0].missing, missing);
}

TEST_F(Listing, PartlyPresentModelAndPluginModels) {
    const auto qwen = models::find_model(models::load_model_manifest({})->models, "qwen-image-edit")->files;
    ASSERT_EQ(qwen.size(), 8u);
    for (size_t i : {0, 3, 6}) put(qwen[i].target, 1);
    home.add_plugin("p", R"({"name":"p","version":"1","runtime":{"command":["w"]},
        "nodes":[{"capability":"make","title":"造","requires":["m","flux-vae"]}],
        "models":[{"id":"m","title":"插件模型","files":[{"target":"p/m.bin"}]},
                  {"id":"empty","title":"无文件","sources":[{"kind":"url","urls":[]}]}]})");
    put("p/m.bin", 5);

    const Json reply = list();
    EXPECT_EQ(reply["total"], 24);
    EXPECT_EQ(reply["ready"], 2);  // p/m, and p/empty with no files at all
    const Json& q = *row(reply, "qwen-image-edit");
    EXPECT_EQ(q["state"], "partial");
    std::vector<std::string> expected;
    for (size_t i : {1, 2, 4, 5, 7}) expected.push_back(qwen[i].target);
    EXPECT_EQ(q["missing"], Json(expected));

    const Json* plugin = row(reply, "p/m");
    ASSERT_TRUE(plugin);
    EXPECT_EQ((*plugin)["state"], "ready");
    EXPECT_EQ(vx::json::write((*plugin)["used_by"]), R"(["p:make"])");
    const auto& vae_users = (*row(reply, "flux-vae"))["used_by"];
    EXPECT_EQ(vae_users.back(), "p:make");  // plugin types follow the built-in ones
    EXPECT_EQ((*row(reply, "p/empty"))["state"], "ready");
}

}  // namespace
}  // namespace vx::app::flow
