// Flow packages on a real data home: the export's plugins and models for a
// table of graphs, names and paths; the reading and acceptance rules; the
// import's additions to the supplementary manifest, the entries it skips or
// refuses (another model's file or working file, a target outside models/),
// a broken manifest moved aside, a write failing half way, and concurrent
// imports keeping every addition.
#include "vx/flow/package/package.h"

#include "plugin_fixture.h"
#include "vx/dispatch/dispatch.h"
#include "vx/dispatch/invoke.h"
#include "vx/file.h"
#include "vx/read_limits.h"
#include "vx/flow/package/package_messages.h"
#include "vx/models/manifest.h"
#include "vx/record.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace vx::app::flow_package {
namespace {

namespace fs = std::filesystem;
using records::FlowDoc;
using records::FlowPackage;
using records::ModelEntry;
using records::PackagePlugin;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Plugin foo 1.2: "a" needs flux-vae and an id no catalogue has, "c" needs
// flux-vae too; both make images.
constexpr const char* kFoo = R"({"name":"foo","version":"1.2","runtime":{"command":["w"]},"nodes":[
    {"capability":"a","title":"A","requires":["flux-vae","no-such-model"],"outputs":[{"name":"out","label":"出","type":"image"}]},
    {"capability":"c","title":"C","requires":["flux-vae"],"outputs":[{"name":"out","label":"出","type":"image"}]}],
    "models":[{"id":"fm","title":"foo 的模型","files":[{"target":"foo/fm.bin"}]}]})";

// Wraps a graph's JSON text in a document that also has a position for "a", whether or not the
// graph has such a node. Text that does not parse is recorded as a failure but does not stop the
// test, because ASSERT cannot be used in a function that returns a value; the caller then goes on
// with an empty document.
FlowDoc doc(std::string_view graph) {
    auto d = vx::from_json_text<FlowDoc>(fmt::format(R"({{"graph":{},"positions":{{"a":[1.5,2]}}}})", graph));
    EXPECT_TRUE(d) << d.error();
    return d ? *d : FlowDoc{};
}

// A model entry as a package declares it; its file is "pkg/<id>.bin" unless given.
ModelEntry model(std::string id, std::optional<std::string> target = std::nullopt) {
    ModelEntry e;
    e.id = std::move(id);
    e.title = "包里的模型";
    // The default target is built from e.id because id has already been moved from. model("new-a")
    // thus writes "pkg/new-a.bin".
    e.files.push_back({target.value_or("pkg/" + e.id + ".bin"), 0, std::nullopt});
    return e;
}

// model() with a url source that puts `name` under `dest`.
ModelEntry source(std::string id, std::optional<std::string> dest, std::string name) {
    // The entry keeps the file model() gave it, so it declares two places: "pkg/<id>.bin" and the
    // source's name under dest. A test that wants the source alone has to clear files itself.
    ModelEntry e = model(std::move(id));
    e.sources.push_back({"url", {}, {}, {}, std::move(dest), {}, {{std::move(name), "https://127.0.0.1/x"}}});
    return e;
}

// Gives every test its own home with plugin foo in it. The kernel is declared after the home, so
// it is destroyed first, and SetUp adds foo before it asks the home for a kernel.
struct Packages : ::testing::Test {
    flow::fixture::PluginHome home;
    vx::kernel::Kernel kernel;
    void SetUp() override {
        home.add_plugin("foo", kFoo);
        kernel = home.kernel();
    }
    fs::path manifest() const { return models::supplementary_manifest_path(); }
    // Writes a package declaring `models` (and `extra` keys) and imports it.
    std::expected<records::PackageImportResult, std::string> import(const std::vector<ModelEntry>& models,
                                                                    const std::string& file = "in.vxlflow") {
        FlowPackage p;
        p.name = "导入";
        // The node type is an older spelling on purpose: the import hands it back as
        // "latent:latent.empty", which ImportAddsOnlyUnknownModels checks.
        p.doc = doc(R"({"nodes":[{"id":"x","type":"flux:latent.empty"}]})");
        p.requirements.models = models;
        // foo is listed twice and bar is not installed. Neither stops an import, and the reply
        // repeats the names as listed: foo, foo, bar.
        p.requirements.plugins = {{"foo", "1.2"}, {"foo", ""}, {"bar", ""}};
        // Calls that give no file name overwrite the same package, so what carries over from one
        // call to the next within a test is the manifest, not the package.
        vx::testing::write_file(home.root() / file, vx::to_json_text_pretty(p));
        return import_flow_package(kernel, (home.root() / file).string());
    }
    std::vector<std::string> manifest_ids() const {
        std::vector<std::string> ids;
        // The loop runs over a member of the returned temporary, which keeps the whole temporary
        // alive until the loop ends. The ids stay in file order, so callers also check the order
        // in which models were added.
        for (const auto& e : models::read_package_models(manifest()).catalog.models) ids.push_back(e.id);
        return ids;
    }
};

// Exports each graph, then checks both the reply and the package read back from disk. The cases
// differ in what counts as needed: a disabled node adds neither plugin nor model, while an enabled
// node that leads to no output adds its plugin but not its models.
TEST_F(Packages, ExportsPluginsAndModelsOfTheGraph) {
    const struct {
        const char* name;
        const char* graph;
        // What the package should require, once per plugin however many nodes use it. The version
        // is that of the installed plugin, "1.2" for foo, and empty for zed, which is not
        // installed.
        std::vector<PackagePlugin> plugins;
        // Goes by the plugin, not the node type: foo:b is declared nowhere, yet foo is installed
        // and so is not missing.
        std::vector<std::string> missing;
        // Ids without repeats. flux-vae is needed by both foo:a and foo:c but is expected once,
        // and no-such-model is dropped because no catalogue entry could be packed for it.
        std::vector<std::string> models;
    } cases[] = {
        {"built-in types only",
         R"({"nodes":[{"id":"up","type":"image:image.upscale"},{"id":"v","type":"core:preview"}],
             "edges":[{"from":"up","from_port":"image","to":"v","to_port":"value"}]})",
         {}, {}, {"realesrgan-x4"}},
        {"a plugin nobody installed",
         R"({"nodes":[{"id":"z","type":"zed:bar"},{"id":"z2","type":"zed:bar"}]})", {{"zed", ""}}, {"zed"}, {}},
        {"an installed plugin with an undeclared type, a model needed twice and an unknown id",
         R"({"nodes":[{"id":"a","type":"foo:a"},{"id":"c","type":"foo:c"},{"id":"b","type":"foo:b"},
             {"id":"v","type":"core:preview"},{"id":"v2","type":"core:preview"}],
             "edges":[{"from":"a","from_port":"out","to":"v","to_port":"value"},
                      {"from":"c","from_port":"out","to":"v2","to_port":"value"}]})",
         {{"foo", "1.2"}}, {}, {"flux-vae"}},
        {"disabled nodes, and an enabled node that leads to no output",
         R"({"nodes":[{"id":"a","type":"foo:a"},{"id":"z","type":"zed:bar","enabled":false},
             {"id":"q","type":"qwen:image.edit","enabled":false},
             {"id":"up","type":"image:image.upscale"},{"id":"v","type":"core:preview"}],
             "edges":[{"from":"up","from_port":"image","to":"v","to_port":"value"}]})",
         {{"foo", "1.2"}}, {}, {"realesrgan-x4"}},
        {"an empty graph", R"({})", {}, {}, {}},
    };
    // Supplies the full entries for the last check of the loop, which compares whole models and
    // not just their ids.
    const auto catalog = models::load_model_manifest({});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = (home.root() / "out.vxlflow").string();
        // Kept apart from the call so that the document read back can be compared with exactly
        // what was passed in.
        const FlowDoc d = doc(c.graph);
        // The blanks around the name must be gone from both the reply and the file, and a
        // description that is not given is read back as an empty one.
        auto reply = export_flow_package(kernel, path, "  流程  ", std::nullopt, d);
        ASSERT_TRUE(reply) << reply.error();
        const std::string text = vx::testing::read_file(path);
        // Sizes are in bytes, not characters: the two characters of the name alone take six bytes
        // in UTF-8.
        EXPECT_EQ(reply->bytes, text.size());
        EXPECT_EQ(reply->path, path);
        EXPECT_EQ(reply->name, "流程");
        EXPECT_EQ(reply->plugins_missing, c.missing);
        EXPECT_EQ(reply->models, c.models);
        EXPECT_NE(text.back(), '\n');
        auto back = vx::from_json_text<FlowPackage>(text);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(back->format, "vexlume.flow");
        EXPECT_EQ(back->version, 1u);
        EXPECT_EQ(back->name, "流程");
        EXPECT_EQ(back->desc, "");
        // Only the offset is compared, since the time itself changes with each run. It pins UTC
        // written as "+00:00" and not as "Z".
        EXPECT_THAT(back->created_at, ::testing::EndsWith("+00:00"));
        EXPECT_EQ(back->doc, d);  // as received, never normalised
        EXPECT_EQ(back->requirements.plugins, c.plugins);
        // Checked before the loop, which would otherwise pass without comparing anything if the
        // package held no models.
        ASSERT_EQ(back->requirements.models.size(), c.models.size());
        for (const auto& m : back->requirements.models) EXPECT_EQ(m, *models::find_model(catalog->models, m.id));
    }
}

TEST_F(Packages, ExportNamesAndPaths) {
    const FlowDoc d = doc("{}");
    // The name holds a space, a tab and an ideographic space (U+3000). Trimming takes off all
    // three, so the name counts as empty and the export stops before it creates a file.
    EXPECT_EQ(export_flow_package(kernel, (home.root() / "n.vxlflow").string(), " \t\u3000", "d", d).error(),
              msg::kEmptyName);
    EXPECT_FALSE(fs::exists(home.root() / "n.vxlflow"));

    // Two missing folders are made; a second export replaces the first file.
    const fs::path deep = home.root() / "x" / "y" / "p.vxlflow";
    ASSERT_TRUE(export_flow_package(kernel, deep.string(), "一", "说明", d));
    // Leaves out the description the first export gave. Reading back an empty one shows that the
    // file was replaced whole and nothing of the earlier package was merged in.
    auto second = export_flow_package(kernel, deep.string(), "二", std::nullopt, d);
    ASSERT_TRUE(second);
    auto back = vx::from_json_text<FlowPackage>(vx::testing::read_file(deep));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name, "二");
    EXPECT_EQ(back->desc, "");

    // A write that fails half way leaves the earlier package whole.
    const std::string before = vx::testing::read_file(deep);
    // The forced failure goes by file name and is lifted right after the one call. That has to
    // come before the ASSERT below, which leaves the test at once when it fails and would let
    // later writes fail too.
    vx::file_testing::fail_atomic_writes_to("p.vxlflow");
    auto failed = export_flow_package(kernel, deep.string(), "三", std::nullopt, d);
    vx::file_testing::fail_atomic_writes_to("");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              fmt::format(msg::kWriteFailed, vx::write_failure_text(deep, std::error_code(EIO, std::system_category()))));
    EXPECT_EQ(vx::testing::read_file(deep), before);
    // One entry in the folder means that the failed write left no temporary file beside the
    // package.
    EXPECT_EQ(std::distance(fs::directory_iterator(deep.parent_path()), fs::directory_iterator()), 1);

    // A relative path lands in the output folder, not the working folder, and the reply names it whole.
    auto relative = export_flow_package(kernel, "包/狐狸文生图.vxlflow", "四", std::nullopt, d);
    ASSERT_TRUE(relative) << relative.error();
    // A relative path is taken from "output" in the data home, and its missing folder is created
    // there too.
    const fs::path landed = home.data_home() / "output" / "包" / "狐狸文生图.vxlflow";
    EXPECT_EQ(relative->path, landed.string());
    EXPECT_TRUE(fs::is_regular_file(landed));
    EXPECT_FALSE(fs::exists(fs::current_path() / "包"));
    // The import takes the same relative path where the export put it.
    auto imported = import_flow_package(kernel, "包/狐狸文生图.vxlflow");
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(imported->name, "四");

    // A file where a folder should be.
    vx::testing::write_file(home.root() / "file", "x");
    // Only the lead of the message is compared, because the text after it depends on the path and
    // the system's error.
    EXPECT_THAT(export_flow_package(kernel, (home.root() / "file" / "p.vxlflow").string(), "n", std::nullopt, d).error(),
                StartsWith("创建目录失败: "));
}

// Writes each text to the same file and imports it. No case names a model, so even the imports
// that succeed must leave the supplementary manifest alone, which the last line of the test
// checks.
TEST_F(Packages, ReadingAndAcceptance) {
    const std::string doc_key = R"("doc":{"graph":{}})";
    // Adds the required doc key to the head of a package, so that a case spells out only the keys
    // it is about. The case without a doc cannot use it and is written in full.
    auto pkg = [&](std::string head) { return "{" + head + "," + doc_key + "}"; };
    // A reader's failure: its lead in the user's words, then the reader's text in brackets, as far as `raw` goes.
    auto parse_failure = [](const char* lead, std::string raw) {
        // Two steps: raw goes into the lead, then the lead into the general parse message. The
        // lead is chosen at run time, so it needs fmt::runtime.
        std::string text = fmt::format(msg::kParseFailed, fmt::format(fmt::runtime(lead), raw));
        // Cuts the closing bracket, three bytes in UTF-8, because the reader's text goes on after
        // raw. The "…" put in its place is not part of the message; it tells the loop below to
        // compare only what comes before it.
        return text.substr(0, text.size() - std::string_view("）").size()) + "…";
    };
    auto missing_key = [&](const char* key) {
        // The key is filled in first, and "{}" is passed for the second placeholder so that one is
        // still there when parse_failure formats the lead again with the reader's text. The
        // temporary string behind c_str() lives until that call returns.
        return parse_failure(fmt::format(msg::kMissingKey, key, "{}").c_str(), fmt::format("missing field `{}`", key));
    };
    const struct {
        const char* name;
        std::string text;
        std::string error;  // empty: imports; ends with "…": a prefix
    } cases[] = {
        {"only the required keys", pkg(R"("format":"vexlume.flow","version":1,"name":"n")"), ""},
        {"version 0", pkg(R"("format":"vexlume.flow","version":0,"name":"")"), ""},
        {"extra keys at every level",
         pkg(R"("comment":1,"format":"vexlume.flow","version":1,"name":"n",
                "requires":{"x":[],"plugins":[{"name":"p","url":"u"}]})"), ""},
        {"capital letter", pkg(R"("format":"vexlume.Flow","version":1,"name":"n")"),
         fmt::format(msg::kWrongFormat, "vexlume.Flow", "vexlume.flow")},
        {"trailing space", pkg(R"("format":"vexlume.flow ","version":1,"name":"n")"),
         fmt::format(msg::kWrongFormat, "vexlume.flow ", "vexlume.flow")},
        {"version 2", pkg(R"("format":"vexlume.flow","version":2,"name":"n")"), fmt::format(msg::kTooNew, 2, 1)},
        {"negative version", pkg(R"("format":"vexlume.flow","version":-1,"name":"n")"),
         parse_failure(msg::kBadKey, "invalid value")},
        {"version beyond 32 bits", pkg(R"("format":"vexlume.flow","version":4294967296,"name":"n")"),
         parse_failure(msg::kBadKey, "")},
        {"no doc", R"({"format":"vexlume.flow","version":1,"name":"n"})", missing_key("doc")},
        {"no name", pkg(R"("format":"vexlume.flow","version":1)"), missing_key("name")},
        {"a plugin without name",
         pkg(R"("format":"vexlume.flow","version":1,"name":"n","requires":{"plugins":[{"version":"1"}]})"),
         missing_key("name")},
        {"a repeated key", pkg(R"("format":"vexlume.flow","version":1,"name":"n","name":"m")"),
         parse_failure(msg::kBadKey, "duplicate field `name`")},
        {"text after the object", pkg(R"("format":"vexlume.flow","version":1,"name":"n")") + " x",
         parse_failure(msg::kNotJson, "trailing characters")},
        {"not UTF-8", pkg("\"format\":\"vexlume.flow\",\"version\":1,\"name\":\"\xff\""),
         fmt::format(msg::kReadFailed, msg::kNotUtf8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vx::testing::write_file(home.root() / "p.vxlflow", c.text);
        auto r = import_flow_package(kernel, (home.root() / "p.vxlflow").string());
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error();
            // One check for all the cases that import: the one with extra keys lists a single
            // plugin, the others none, and none has a model.
            EXPECT_TRUE(r->plugins.size() <= 1 && r->models_added.empty() && r->models_total == 0);
        } else if (c.error.ends_with("…")) {
            ASSERT_FALSE(r);
            // Takes the "…" marker off again, by its size in bytes. A case with an empty raw
            // compares the lead alone.
            const std::string prefix = c.error.substr(0, c.error.size() - std::string_view("…").size());
            EXPECT_THAT(r.error(), StartsWith(prefix));
            // The reader's text must also say where in the file it stopped. The position itself is
            // not pinned.
            EXPECT_THAT(r.error(), HasSubstr("line"));
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
    }
    // A graph the saved graphs' load would refuse for its size: refused with that text.
    const fs::path big = home.root() / "big.vxlflow";
    // The mask text alone is as long as the graph limit, so the document around it takes the graph
    // over the limit however few nodes it has.
    vx::testing::write_file(big, fmt::format(R"({{"format":"vexlume.flow","version":1,"name":"n","doc":{{"graph":)"
                                             R"({{"nodes":[],"edges":[]}},"maskBases":{{"n":"{}"}}}}}})",
                                             std::string(vx::read_limits::kGraph, 'x')));
    auto too_big = import_flow_package(kernel, big.string());
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error(),
              fmt::format(msg::kReadFailed, vx::read_failure_text(big, std::make_error_code(std::errc::file_too_large),
                                                                  vx::read_limits::kGraph)));
    // A file that does not exist is reported through the same lead as one that is too large, with
    // the system's own reason in it.
    auto missing = import_flow_package(kernel, (home.root() / "none.vxlflow").string());
    const auto enoent = std::make_error_code(std::errc::no_such_file_or_directory);
    EXPECT_EQ(missing.error(),
              fmt::format(msg::kReadFailed, vx::read_failure_text(home.root() / "none.vxlflow", enoent, 0)));
    EXPECT_FALSE(fs::exists(manifest().parent_path()));
}

// Covers the entries an import passes over without failing. The tests after it cover those that
// make the whole import fail.
TEST_F(Packages, ImportAddsOnlyUnknownModels) {
    // Models all known (built in, or from plugin foo): nothing is written.
    auto known = import({model("flux-vae"), model("foo/fm")});
    ASSERT_TRUE(known) << known.error();
    EXPECT_TRUE(known->models_added.empty());
    // Counts the entries in the package, not the additions: two listed, none added.
    EXPECT_EQ(known->models_total, 2u);
    EXPECT_FALSE(fs::exists(manifest().parent_path()));
    EXPECT_EQ(known->plugins, (std::vector<std::string>{"foo", "foo", "bar"}));
    EXPECT_EQ(known->doc.graph.nodes[0].type, "latent:latent.empty");  // normalised
    EXPECT_EQ(known->name, "导入");

    // These entries are skipped, not refused: a blank id, a model with neither files nor sources,
    // and a model whose source is a file: URL. The last is skipped whole, although its own target
    // would be acceptable.
    ModelEntry blank = model("  ");
    ModelEntry no_files = model("no-files");
    no_files.files.clear();
    ModelEntry file_url = model("file-url");
    file_url.sources.push_back({"url", {}, {}, {}, {}, {}, {{"x.bin", "file:///etc/passwd"}}});
    ModelEntry http = model("http-url");
    http.sources.push_back({"url", {}, {}, {}, "pkg", {}, {{"x.bin", "https://127.0.0.1/x.bin"}}});
    auto first = import({model("new-a"), model("new-a", "pkg/other.bin"), blank, no_files, file_url, http,
                         model("flux-vae")});
    ASSERT_TRUE(first) << first.error();
    // Of the seven entries two are added. The second new-a repeats an id, flux-vae is built in,
    // and the other three are the skipped ones above.
    EXPECT_EQ(first->models_added, (std::vector<std::string>{"new-a", "http-url"}));
    EXPECT_EQ(first->models_total, 7u);
    EXPECT_EQ(manifest_ids(), (std::vector<std::string>{"new-a", "http-url"}));
    // Of two entries with the same id the first one wins, so the target is not "pkg/other.bin".
    EXPECT_EQ(models::read_package_models(manifest()).catalog.models[0].files[0].target, "pkg/new-a.bin");

    // Again: nothing new, the file untouched.
    const std::string text = vx::testing::read_file(manifest());
    auto again = import({model("new-a"), model("http-url")});
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->models_added.empty());
    EXPECT_EQ(vx::testing::read_file(manifest()), text);

    // The imported models reach the listing after the built-in ones; removing
    // "packages" takes them away.
    auto listed = [] {
        std::vector<std::string> ids;
        const auto catalog = models::load_model_manifest({});
        EXPECT_TRUE(catalog) << catalog.error();
        if (catalog)
            for (const auto& m : catalog->models) ids.push_back(m.id);
        return ids;
    };
    std::vector<std::string> with = listed();
    fs::remove_all(manifest().parent_path());
    std::vector<std::string> built_in = listed();
    // Appending the two ids to the list taken after the removal checks two things at once:
    // imported models come last, and removing the folder takes away nothing else.
    built_in.insert(built_in.end(), {"new-a", "http-url"});
    EXPECT_EQ(with, built_in);
}

// A package's model never takes over a file another model writes, nor one
// of the working files its download writes beside it: a built-in one's (by
// its target, its source's download, or an alias of the path), an installed
// one's, or another entry's of the same package. The import fails naming
// both, writing nothing.
TEST_F(Packages, ImportRefusesModelsThatWriteAnotherModelsFile) {
    // The entry's own file, pkg/mine.bin, clashes with nothing. Only the download does, because
    // the source's folder and file name join to flux/flux1-dev-Q6_K.gguf.
    ModelEntry by_source = model("my-flux-src", "pkg/mine.bin");
    by_source.sources.push_back(
        {"url", {}, {}, {}, "flux", {}, {{"flux1-dev-Q6_K.gguf", "https://127.0.0.1/flux1-dev-Q6_K.gguf"}}});
    ModelEntry part_by_source = model("part-src", "pkg/mine.bin");
    part_by_source.sources.push_back({"url", {}, {}, {}, "flux", {}, {{"flux1-dev-Q6_K.gguf.part", "https://127.0.0.1/p"}}});
    // The arguments follow the message: the refused entry, the path in dispute, then the model
    // that already has it.
    auto owned = [](std::string_view id, std::string_view file, std::string_view owner) {
        return fmt::format(msg::kForeignFile, id, file, owner);
    };
    const std::string flux = "flux/flux1-dev-Q6_K.gguf";
    // The path in the message is the one in dispute, which may differ from the entry's target.
    // "flux/./flux1-dev-Q6_K.gguf" is reported without the "./", and a file inside a folder named
    // like the .part is reported as that .part.
    struct Case {
        std::vector<ModelEntry> entries;
        std::string message;
    } cases[] = {
        {{model("my-flux", flux)}, owned("my-flux", flux, "flux-dev-gguf")},
        {{model("my-flux-alias", "flux/./flux1-dev-Q6_K.gguf")}, owned("my-flux-alias", flux, "flux-dev-gguf")},
        {{by_source}, owned("my-flux-src", flux, "flux-dev-gguf")},
        {{model("part", flux + ".part")}, owned("part", flux + ".part", "flux-dev-gguf")},
        {{model("etag", flux + ".part.etag")}, owned("etag", flux + ".part.etag", "flux-dev-gguf")},
        {{model("record", flux + ".verified")}, owned("record", flux + ".verified", "flux-dev-gguf")},
        {{part_by_source}, owned("part-src", flux + ".part", "flux-dev-gguf")},
        // A folder where another model's file (or working file) is, a file
        // where another model's folder is.
        {{model("in-part", flux + ".part/x.bin")}, owned("in-part", flux + ".part", "flux-dev-gguf")},
        {{model("over-folder", "flux")}, owned("over-folder", "flux", "flux-dev-gguf")},
        {{model("one", "pkg/same.bin"), model("two", "pkg/same.bin")}, owned("two", "pkg/same.bin", "one")},
        {{model("one", "pkg/v.bin"), model("two", "pkg/v.bin.part")}, owned("two", "pkg/v.bin.part", "one")},
        // The second one's .part would be the first one's file.
        {{model("one", "pkg/v.bin.part"), model("two", "pkg/v.bin")}, owned("two", "pkg/v.bin.part", "one")},
    };
    for (const auto& c : cases) {
        // A model that could be added goes first in each package. That the manifest still does not
        // exist afterwards shows that one refused entry stops the whole import.
        std::vector<ModelEntry> entries = {model("fine", "pkg/fine.bin")};
        entries.insert(entries.end(), c.entries.begin(), c.entries.end());
        auto r = import(entries);
        ASSERT_FALSE(r) << c.entries.back().id;
        EXPECT_EQ(r.error(), c.message);
        EXPECT_FALSE(fs::exists(manifest())) << c.entries.back().id;
    }
    // An installed model's file is its own too; the same model again is no conflict.
    ASSERT_TRUE(import({model("new-a", "pkg/x.bin")}));
    auto other = import({model("new-b", "pkg/x.bin")});
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), owned("new-b", "pkg/x.bin", "new-a"));
    // new-a comes again with its own file, so it is passed over as known and only new-c is added.
    auto same = import({model("new-a", "pkg/x.bin"), model("new-c", "pkg/c.bin")});
    ASSERT_TRUE(same) << same.error();
    EXPECT_EQ(manifest_ids(), (std::vector<std::string>{"new-a", "new-c"}));
}

// A package's model whose file, source folder or source file would land
// outside the models folder fails the import with a text naming the model
// and that target, writing nothing.
TEST_F(Packages, ImportRefusesModelsThatWriteOutsideTheModelsFolder) {
    // The path that leaves the folder is in the list of repository files, and the message shows it
    // joined to the source's folder: "pkg/../../x".
    ModelEntry repo_file = model("repo-file");
    repo_file.sources.push_back({"huggingface", "a/b", {}, {}, "pkg", {"../../x"}, {}});
    const struct {
        ModelEntry entry;
        // Shown as the package has it, not tidied up. An absolute source folder is reported by
        // itself, "/etc", without the file name. The target with a zero byte is built with its
        // length of 10, as it would otherwise end after "pkg/x".
        std::string target;
    } cases[] = {
        {model("up", "../x.bin"), "../x.bin"},
        {model("deep-up", "pkg/../../x.bin"), "pkg/../../x.bin"},
        {model("abs", "/etc/passwd"), "/etc/passwd"},
        {model("back", "pkg\\x.bin"), "pkg\\x.bin"},
        {model("nul", std::string("pkg/x\0.bin", 10)), std::string("pkg/x\0.bin", 10)},
        {source("abs-dest", "/etc", "x"), "/etc"},
        {source("up-name", "pkg", "../../.bashrc"), "pkg/../../.bashrc"},
        {repo_file, "pkg/../../x"},
    };
    for (const auto& c : cases) {
        auto r = import({model("fine", "pkg/fine.bin"), c.entry});
        ASSERT_FALSE(r) << c.entry.id;
        EXPECT_EQ(r.error(), fmt::format(msg::kTargetOutside, c.entry.id, c.target));
        EXPECT_FALSE(fs::exists(manifest())) << c.entry.id;
    }
}

// A model whose file would be the models folder itself ("" stays missing for
// good, "." leaves "models/..part" behind) fails the import with a text
// naming the model and that target, writing nothing.
TEST_F(Packages, ImportRefusesModelsWhoseFileIsTheModelsFolder) {
    // Clears the file that source() brings along, so that the source alone decides the target. An
    // entry without files is not skipped while it has a source, unlike no-files in
    // ImportAddsOnlyUnknownModels.
    auto source_only = [](std::string id, std::optional<std::string> dest, std::string name) {
        ModelEntry e = source(std::move(id), std::move(dest), std::move(name));
        e.files.clear();
        return e;
    };
    const struct {
        ModelEntry entry;
        // Again the text as given: "./" and "./." are not shortened to ".". For a source without a
        // folder it is the file name alone.
        std::string target;
    } cases[] = {
        {model("dot", "."), "."},
        {model("empty", ""), ""},
        {model("dot-slash", "./"), "./"},
        {model("dots", "./."), "./."},
        {source_only("url-dot", std::nullopt, "."), "."},
        {source_only("url-empty", "", ""), ""},
    };
    for (const auto& c : cases) {
        auto r = import({model("fine", "pkg/fine.bin"), c.entry});
        ASSERT_FALSE(r) << c.entry.id;
        EXPECT_EQ(r.error(), fmt::format(msg::kTargetIsModelsFolder, c.entry.id, c.target));
        EXPECT_FALSE(fs::exists(manifest())) << c.entry.id;
    }
}

TEST_F(Packages, ImportMendsAndKeepsTheManifest) {
    // Puts a good manifest in place, which the failed write below must leave byte for byte as it
    // was.
    ASSERT_TRUE(import({model("first")}));
    const std::string good = vx::testing::read_file(manifest());

    // A write failing half way keeps the earlier file and reports it.
    vx::file_testing::fail_atomic_writes_to("models.json");
    auto failed = import({model("second")});
    vx::file_testing::fail_atomic_writes_to("");
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error(), StartsWith(fmt::format(msg::kWriteModelsFailed, "")));
    EXPECT_EQ(vx::testing::read_file(manifest()), good);

    // A broken file survives beside the new one.
    vx::testing::write_file(manifest(), "{\"models\":[{\"id\":\"half");
    auto mended = import({model("third")});
    ASSERT_TRUE(mended) << mended.error();
    // The model "first" is not carried over: the new manifest starts from nothing once the broken
    // one has been moved aside.
    EXPECT_EQ(manifest_ids(), (std::vector<std::string>{"third"}));
    std::vector<std::string> aside;
    for (const auto& e : fs::directory_iterator(manifest().parent_path())) {
        const auto name = e.path().filename().string();
        // The rest of the name is not fixed, so the file is found by its prefix. Comparing the
        // whole list afterwards also checks that just one such file was made.
        if (name.starts_with("models.json.broken-")) aside.push_back(vx::testing::read_file(e.path()));
    }
    EXPECT_EQ(aside, (std::vector<std::string>{"{\"models\":[{\"id\":\"half"}));
}

TEST_F(Packages, ConcurrentImportsKeepEveryAddition) {
    // The expected ids at the end are written out, so they must change along with this number.
    // From eleven threads on, sorting as text would also put m10 before m2.
    constexpr int kThreads = 8;
    for (int i = 0; i < kThreads; ++i) {
        FlowPackage p;
        p.name = "p";
        // Each package has one id of its own and one that all share, so eight imports must leave 8
        // + 1 = 9 models: no addition lost, and "shared" there once.
        p.requirements.models = {model(fmt::format("m{}", i)), model("shared")};
        vx::testing::write_file(home.root() / fmt::format("{}.vxlflow", i), vx::to_json_text_pretty(p));
    }
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            // Threads only count failures, and the test's own thread checks the count after the
            // joins. i is captured by value because the loop goes on changing it while the threads
            // run.
            if (!import_flow_package(kernel, (home.root() / fmt::format("{}.vxlflow", i)).string())) ++failures;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    auto ids = manifest_ids();
    // The order in the manifest depends on which thread gets there first, so the ids are sorted
    // before they are compared.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7", "shared"}));
}

TEST_F(Packages, CommandsThroughTheDispatcher) {
    // invoke() is given no kernel, so the commands run on the one handed over here.
    restart_dispatcher(kernel);
    const auto path = (home.root() / "d" / "p.vxlflow").string();
    Json args = vx::json::parse(R"({"name":" 名 ","desc":null,"doc":{"graph":{"nodes":[{"id":"z","type":"zed:bar"}]}}})").value();
    // Set apart from the text above so that the JSON library does the escaping of the path.
    args["path"] = path;
    auto exported = invoke("flow_export_package", args);
    ASSERT_TRUE(exported) << exported.error();
    // Compares the reply as text, which fixes the order of its keys as well as their values. A
    // null desc is accepted like one left out.
    EXPECT_EQ(vx::json::write(*exported),
              fmt::format(R"({{"path":{},"name":"名","plugins":["zed"],"models":[],"bytes":{},"plugins_missing":["zed"]}})",
                          vx::json::write(Json(path)), fs::file_size(path)));
    Json in = Json::object();
    in["path"] = path;
    auto imported = invoke("flow_import_package", in);
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(vx::json::write((*imported)["plugins"]), R"(["zed"])");
    EXPECT_EQ((*imported)["models_total"], 0);
    // path is a required argument, so a call without it fails.
    EXPECT_FALSE(invoke("flow_import_package", Json::object()));
    stop_dispatcher();
}

}  // namespace
}  // namespace vx::app::flow_package
