// Model records: reading catalogue entries (object and array forms, defaults,
// wrong types) from text and from values, writing the catalogue back, and
// the rules that fill status rows, the graph check and download events.
#include "vx/records/model_records.h"

#include "records_test_util.h"

#include <gtest/gtest.h>

namespace vx::records {
namespace {

using testing::expect_reads;

// Follows model records from catalogue reading to the results shown to callers. Entries are read
// in object and array form and written back with their defaults filled in. Status rows then
// combine an entry with the presence of its files, and the list and graph check gather such rows,
// sort them and count the ready ones. Expected results are mostly full JSON strings, so key order
// and the choice between null and an absent key are part of what is checked.
TEST(ModelRecords, ReadingCatalogueEntries) {
    expect_reads<ModelEntry>(R"({"id":"a","title":"A"})", "ok");
    expect_reads<ModelEntry>(R"(["a","A"])", "ok");
    // manual is optional and takes null; desc and files below have defaults but refuse null. The
    // unknown note is skipped although it holds an object.
    expect_reads<ModelEntry>(R"({"id":"a","title":"A","manual":null,"note":{"x":1}})", "ok");
    expect_reads<ModelEntry>(R"({"id":"a"})", "missing field `title`");
    expect_reads<ModelEntry>(R"(["a"])", "invalid length 1, expected struct ModelEntry with 8 elements");
    expect_reads<ModelEntry>(R"({"id":"a","title":"A","size_mb":"12"})", "invalid type: string \"12\", expected u64");
    expect_reads<ModelEntry>(R"({"id":"a","title":"A","desc":null})", "invalid type: null, expected a string");
    expect_reads<ModelEntry>(R"({"id":"a","title":"A","files":null})", "invalid type: null, expected a sequence");
    expect_reads<ModelEntry>(R"({"id":"a","title":"A","vram_mb":-1})", "invalid value: integer `-1`, expected u64");
    expect_reads<ModelFile>(R"({"target":"x/y.gguf"})", "ok");
    expect_reads<ModelFile>(R"(["x/y.gguf"])", "ok");
    expect_reads<ModelFile>(R"([])", "invalid length 0, expected struct ModelFile with 3 elements");
    expect_reads<ModelFile>(R"({"target":"x","bytes":null})", "invalid type: null, expected u64");
    expect_reads<ModelSource>(R"({"kind":"url"})", "ok");
    // Reading takes any string as the kind, so an unfamiliar one does not stop the catalogue from
    // loading.
    expect_reads<ModelSource>(R"({"kind":"ftp","repo":null})", "ok");
    expect_reads<ModelSource>(R"({"repo":"o/r"})", "missing field `kind`");
    expect_reads<ModelSource>(R"([])", "invalid length 0, expected struct ModelSource with 7 elements");
    expect_reads<ModelSource>(R"({"kind":"url","urls":null})", "invalid type: null, expected a sequence");
    expect_reads<UrlFile>(R"({"name":"a.bin"})", "missing field `url`");
    expect_reads<UrlFile>(R"(["a.bin"])", "invalid length 1, expected struct UrlFile with 2 elements");
    expect_reads<ModelCatalog>(R"({})", "ok");
    expect_reads<ModelCatalog>(R"([])", "ok");
    expect_reads<ModelCatalog>(R"("x")", "invalid type: string \"x\", expected struct ModelCatalog");

    auto brief = vx::from_json_text<ModelEntry>(R"({"id":"a","title":"A"})");
    auto arr = vx::from_json_text<ModelEntry>(R"(["a","A"])");
    ASSERT_TRUE(brief && arr);
    EXPECT_EQ(*brief, *arr);
    EXPECT_EQ(vx::to_json_text(*brief),
              R"({"id":"a","title":"A","desc":"","size_mb":0,"vram_mb":0,"files":[],"sources":[],"manual":null})");
    auto file = vx::from_json_text<ModelFile>(R"({"target":"x/y.gguf"})");
    ASSERT_TRUE(file);
    EXPECT_EQ(vx::to_json_text(*file), R"({"target":"x/y.gguf","bytes":0,"sha256":null})");
    auto source = vx::from_json_text<ModelSource>(R"({"kind":"url"})");
    ASSERT_TRUE(source);
    EXPECT_TRUE(source->files.empty() && source->urls.empty());
    // A catalogue that gives no version counts as version 1, not 0.
    EXPECT_EQ(vx::from_json_text<ModelCatalog>("{}")->version, 1u);
}

TEST(ModelRecords, CatalogueWrittenBack) {
    // Has an extra top-level key and omits several fields, so writing it back must drop the one
    // and fill in the others.
    const char* hand_written = R"({"_读我":"notes","version":1,"models":[{"id":"flux","title":"FLUX","size_mb":12000,
        "files":[{"target":"flux/a.gguf","bytes":5,"sha256":"ab"}],
        "sources":[{"kind":"huggingface","repo":"o/r","files":["a.gguf"]}]}]})";
    auto catalog = vx::from_json_text<ModelCatalog>(hand_written);
    ASSERT_TRUE(catalog) << catalog.error();
    std::string pretty = vx::to_json_text_pretty(*catalog);
    EXPECT_EQ(pretty.find("_读我"), std::string::npos);
    EXPECT_NE(pretty.find("\"revision\": null,"), std::string::npos);
    // Searching backwards from position 0 can match only at the start, so this checks a prefix:
    // two-space indentation, with version before models.
    EXPECT_EQ(pretty.rfind("{\n  \"version\": 1,\n  \"models\": [\n    {\n      \"id\": \"flux\",", 0), 0u) << pretty;
    // Both sides are read results, so the defaults written out must read back to the same record
    // as when they were absent.
    EXPECT_EQ(vx::from_json_text<ModelCatalog>(pretty), catalog);
}

TEST(ModelRecords, StatusRows) {
    ModelEntry entry{"m", "M", "d", 10, 20, {{"a", 1, std::nullopt}, {"b/c", 0, std::nullopt}}, {}, "手动下载"};
    struct Case {
        // Flags run parallel to the entry's files by index: {true, false} means a is there and b/c
        // is not. A file without a flag counts as absent, so an empty list gives the same result
        // as two false flags.
        std::vector<bool> present;
        ModelReadiness state;
        std::vector<std::string> missing;
    } cases[] = {
        {{true, true}, ModelReadiness::ready, {}},
        {{true, false}, ModelReadiness::partial, {"b/c"}},
        {{false, true}, ModelReadiness::partial, {"a"}},
        {{false, false}, ModelReadiness::missing, {"a", "b/c"}},
        {{}, ModelReadiness::missing, {"a", "b/c"}},
    };
    for (const auto& c : cases) {
        ModelStatusRow row = model_status_row(entry, c.present, {"x:y"});
        EXPECT_EQ(row.state, c.state);
        EXPECT_EQ(row.missing, c.missing);
        ASSERT_EQ(row.files.size(), 2u);
        // The size test comes first because the last case has no flag at index 1 to read.
        EXPECT_EQ(row.files[1].present, c.present.size() > 1 && c.present[1]);
    }
    // With no files to look for, nothing is missing and the model counts as ready. A single source
    // is enough to make it downloadable, even with its other fields empty.
    ModelEntry no_files{"z", "Z", "", 0, 0, {}, {{"url", {}, {}, {}, {}, {}, {}}}, std::nullopt};
    ModelStatusRow empty = model_status_row(no_files, {}, {});
    EXPECT_EQ(empty.state, ModelReadiness::ready);
    EXPECT_EQ(vx::to_json_text(empty),
              R"({"id":"z","title":"Z","desc":"","size_mb":0,"vram_mb":0,"state":"ready","downloadable":true,)"
              R"("manual":null,"missing":[],"files":[],"used_by":[]})");

    // Passed as m, z, ma and returned in order of id as m, ma, z. Both models without files are
    // ready and m is partial, hence 2 of 3.
    ModelListResult list = model_list_result("models", {model_status_row(entry, {true, false}, {}),
                                                        model_status_row(no_files, {}, {}),
                                                        model_status_row({"ma", "", "", 0, 0, {}, {}, {}}, {}, {})});
    std::vector<std::string> ids;
    for (const auto& r : list.models) ids.push_back(r.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"m", "ma", "z"}));
    EXPECT_EQ(list.ready, 2u);
    EXPECT_EQ(list.total, 3u);
    EXPECT_EQ(vx::to_json_text(list).rfind(R"({"models_root":"models","ready":2,"total":3,"models":[{"id":"m",)", 0), 0u);
}

TEST(ModelRecords, GraphCheck) {
    // With nothing required there is nothing to fail, so the check is ok with 0 of 0 models.
    GraphCheckResult empty = graph_check_result({}, {}, {});
    EXPECT_EQ(vx::to_json_text(empty),
              R"({"plugins_ok":[],"plugins_missing":[],"workers_missing":[],"models":[],"models_ready":0,"models_total":0,)"
              R"("ok":true})");

    // A null entry means the id is not in the catalogue. The row then says missing although ready
    // was passed in, and manual carries an explanation. The users are sorted and the repeated b:x
    // is dropped.
    RequiredModelRow unknown = required_model_row("zz", nullptr, ModelReadiness::ready, {"b:x", "a:y", "b:x"});
    EXPECT_EQ(vx::to_json_text(unknown),
              R"({"id":"zz","title":"","state":"missing","downloadable":false,)"
              R"("manual":"模型清单里没有这个 id（提供它的插件可能没装好）","used_by":["a:y","b:x"],"needs":[]})");
    ModelEntry known{"aa", "AA", "", 0, 0, {}, {{"url", {}, {}, {}, {}, {}, {}}}, std::nullopt};
    RequiredModelRow ready = required_model_row("aa", &known, ModelReadiness::ready, {"t"});

    MissingPluginRow row{"p:cap", plugin_of_node_type("p:cap"), {"n1", "n2"}, "missing", std::nullopt, true};
    // Plugin names come back sorted without the repeated q, and the model aa is placed before zz
    // although it was passed second. One of two models is ready and a plugin is missing, so ok is
    // false.
    GraphCheckResult check = graph_check_result({"q", "b", "q"}, {row}, {unknown, ready});
    EXPECT_EQ(vx::to_json_text(check),
              R"({"plugins_ok":["b","q"],"plugins_missing":[{"node_type":"p:cap","plugin":"p","nodes":["n1","n2"],)"
              R"("status":"missing","error":null,"installable":true}],"workers_missing":[],"models":[)" +
                  vx::to_json_text(ready) + "," + vx::to_json_text(unknown) +
                  R"(],"models_ready":1,"models_total":2,"ok":false})");
    EXPECT_TRUE(graph_check_result({"p"}, {}, {ready}).ok);
    // A missing plugin is enough to fail the check, even when no models are required.
    EXPECT_FALSE(graph_check_result({}, {row}, {}).ok);
    // A missing worker program makes the graph not ready however complete its models are.
    MissingWorkerRow b{"prompt", "/h/p", "prompt:text.optimize", {"n3"}, "未找到"};
    MissingWorkerRow a{"flux", "/h/f", "latent:latent.sample", {"n4"}, "未找到"};
    // Passed as prompt, flux and returned as flux, prompt, so the result does not depend on the
    // order in which nodes were found.
    GraphCheckResult workers = graph_check_result({}, {}, {ready}, {b, a});
    EXPECT_FALSE(workers.ok);
    EXPECT_EQ(workers.workers_missing, (std::vector<MissingWorkerRow>{a, b}));
    EXPECT_EQ(vx::to_json_text(a),
              R"({"worker":"flux","program":"/h/f","node_type":"latent:latent.sample","nodes":["n4"],"message":"未找到"})");

    EXPECT_EQ(plugin_of_node_type("p:cap"), "p");
    // The plugin is the part before the first colon; a name without one is returned whole.
    EXPECT_EQ(plugin_of_node_type("a:b:c"), "a");
    EXPECT_EQ(plugin_of_node_type("nocolon"), "nocolon");
}

TEST(ModelRecords, DownloadEvents) {
    // The message is unset, and its key is then left out instead of written as null, unlike manual
    // in the status rows.
    ModelDownloadProgress progress{"m", "a.gguf", 1, 2, 100, 400, "progress", std::nullopt};
    struct Case {
        ModelDownloadProgress event;
        std::string want;
    } cases[] = {
        {progress,
         R"({"model_id":"m","target":"a.gguf","file_index":1,"file_count":2,"downloaded":100,"total":400,"phase":"progress"})"},
        {download_done_event("m", 0),
         R"({"model_id":"m","target":"","file_index":0,"file_count":0,"downloaded":0,"total":0,"phase":"done","message":"所有文件已在位"})"},
        {download_done_event("m", 3),
         R"({"model_id":"m","target":"","file_index":0,"file_count":0,"downloaded":0,"total":0,"phase":"done","message":"3 个文件下载完成"})"},
        {download_closing_event("m", download_phase::cancelled, std::string(model_text::download_cancelled)),
         R"({"model_id":"m","target":"","file_index":0,"file_count":0,"downloaded":0,"total":0,"phase":"cancelled","message":"下载已取消"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vx::to_json_text(c.event), c.want);
        // Writing through a value must leave out the unset message in the same way as writing text
        // directly.
        EXPECT_EQ(vx::json::write(vx::to_json_value(c.event)), c.want);
    }
}

}  // namespace
}  // namespace vx::records
