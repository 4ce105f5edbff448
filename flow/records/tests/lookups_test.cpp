// Lookups of the agent tools and service commands: tool entries by name,
// the model state table, a session by name and the media route folders.
#include "vx/records/lookups.h"

#include "value_reading_util.h"

#include <gtest/gtest.h>

#include <tuple>

namespace fs = std::filesystem;

namespace vx::records {
namespace {

using testing::J;

// Exercises small searches over tool lists, model rows, named entries and media paths. Each test
// passes its data straight to one function and checks the result, including the answer for no
// match. The searches differ on duplicates: tools and named entries take the first match, while
// the model map keeps the last state. Names are compared whole and with case.
TEST(Lookups, ToolByName) {
    // The first three entries must be skipped without failing: a bare string equal to the wanted
    // name, an object without a name, and a name that is a number. Of the two full matches, the
    // one with the object schema comes first and wins.
    const char* tools = R"([
        "vexlume_run_graph", {"title": "no name"}, {"name": 5},
        {"name": "vexlume_run_graph", "inputSchema": {"properties": {"graph": {}}}},
        {"name": "vexlume_run_graph", "inputSchema": "second"},
        {"name": "vexlume_list_models"}])";
    struct Case {
        const char* name;
        const char* want;  // nullptr: none
    } cases[] = {
        {"vexlume_run_graph", R"({"name":"vexlume_run_graph","inputSchema":{"properties":{"graph":{}}}})"},
        {"vexlume_list_models", R"({"name":"vexlume_list_models"})"},
        {"Vexlume_Run_Graph", nullptr},
        {"vexlume_run", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto got = find_tool_by_name(J(tools), c.name);
        if (!c.want) {
            EXPECT_FALSE(got.has_value()) << c.name;
        } else {
            ASSERT_TRUE(got.has_value()) << c.name;
            EXPECT_EQ(vx::json::write(*got), c.want);
        }
    }
    // A single object is not searched, even when its own name matches.
    EXPECT_FALSE(find_tool_by_name(J(R"({"name": "x"})"), "x").has_value());
    EXPECT_FALSE(find_tool_by_name(J("[]"), "x").has_value());
}

TEST(Lookups, ModelStateMap) {
    auto row = [](std::string id, ModelReadiness state) {
        ModelStatusRow r;
        r.id = std::move(id);
        r.state = state;
        return r;
    };
    // The id a appears twice, first missing and then partial; the later row overwrites the
    // earlier, which leaves two keys.
    auto map = model_state_map({row("a", ModelReadiness::missing), row("b", ModelReadiness::ready),
                                row("a", ModelReadiness::partial)});
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at("a"), ModelReadiness::partial);
    EXPECT_EQ(map.at("b"), ModelReadiness::ready);
    EXPECT_TRUE(model_state_map({}).empty());
}

TEST(Lookups, NamedSessionEntry) {
    using Session = std::tuple<std::string, int>;
    std::vector<Session> sessions{{"tts", 1}, {"llm", 2}, {"tts", 3}};
    // The result is the entry holding 1, not the later one holding 3.
    EXPECT_EQ(remove_named_entry(sessions, "tts"), Session("tts", 1));
    EXPECT_EQ(remove_named_entry(sessions, "llm"), Session("llm", 2));
    EXPECT_EQ(remove_named_entry(sessions, "TTS"), std::nullopt);
    EXPECT_EQ(remove_named_entry(sessions, "tt"), std::nullopt);
    EXPECT_EQ(remove_named_entry(std::vector<Session>{}, "tts"), std::nullopt);
    // Entries may be pairs as well as tuples; the name is the first element in both.
    std::vector<std::pair<std::string, double>> pairs{{"img", 0.5}};
    EXPECT_EQ(remove_named_entry(pairs, "img"), (std::pair<std::string, double>("img", 0.5)));
}

TEST(Lookups, MediaRouteFolders) {
    const std::vector<fs::path> roots{"/data/a", "/data/b/"};
    // The folder is matched by whole path components, so cache2 and cachea.mp4 do not pass for
    // cache. A "." is ignored, but ".." is refused even where the path would lead back into cache.
    // Relative paths do not match.
    struct Case {
        const char* path;
        bool inside;
    } cases[] = {
        {"/data/a/output/cache/a.mp4", true},
        {"/data/b/output/cache/x/y.mp4", true},
        {"/data/b/./output/cache/y.mp4", true},
        {"/data/a/output/a.mp4", false},
        {"/data/a/output/cache2/a.mp4", false},
        {"/data/a/output/cachea.mp4", false},
        {"/data/c/output/cache/a.mp4", false},
        {"data/a/output/cache/a.mp4", false},
        {"/data/a/output/transcribe_tmp/a.wav", false},
        {"/data/a/output/cache/../../secret.mp4", false},
        {"/data/a/output/cache/../cache/a.mp4", false},
    };
    for (const auto& c : cases) EXPECT_EQ(media_route_visitor(roots, "output", "cache", c.path), c.inside) << c.path;
    // The same folder was refused above when cache was asked for; the folder argument decides.
    EXPECT_TRUE(media_route_visitor(roots, "output", "transcribe_tmp", "/data/b/output/transcribe_tmp/a.wav"));
    EXPECT_FALSE(media_route_visitor({}, "output", "cache", "/data/a/output/cache/a.mp4"));
}

}  // namespace
}  // namespace vx::records
