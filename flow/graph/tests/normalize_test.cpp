// Normalisation of graphs from outside: legacy keys replaced, the implied
// model family added only when "model" is absent, everything else untouched.
#include "vx/graph/normalize.h"

#include "vx/graph/graph_json.h"

#include <gtest/gtest.h>

namespace vx::graph {
namespace {

// A failed parse is recorded but doesn't stop the test: the caller gets an empty graph, and the
// later checks then fail against it. The error text is only asked for when the check fails.
Graph read(std::string_view text) {
    auto g = deserialize_graph(text);
    EXPECT_TRUE(g.has_value()) << g.error();
    return g.value_or(Graph{});
}

// Comparing nodes as JSON text makes the order of the params count as well, so an added "model"
// has to land after the keys already there.
std::string nodes_of(const Graph& g) { return vx::to_json_text(g.nodes); }

TEST(NormalizeGraph, LegacyKeysBecomeCurrentKeys) {
    struct Case {
        std::string type;
        std::string params;
        std::string want_type;
        std::string want_params;
    };
    // A "model" key counts as present whatever it holds: the second case keeps "cosyvoice3" under
    // an indextts type, and the third keeps null. An old key doesn't have to imply a family, as
    // flux:latent.inpaint changes its type and still gets no model. Current, unknown and empty
    // types pass through as they came.
    const Case cases[] = {
        {"cosyvoice3:tts.synthesize", R"({"text":"你好"})", "tts:tts.synthesize", R"({"text":"你好","model":"cosyvoice3"})"},
        {"indextts:tts.synthesize", R"({"model":"cosyvoice3"})", "tts:tts.synthesize", R"({"model":"cosyvoice3"})"},
        {"latentsync:video.lipsync_unet", R"({"model":null})", "lipsync:video.lipsync", R"({"model":null})"},
        {"flux:latent.sample", R"({"model":"sd15","steps":20})", "latent:latent.sample", R"({"model":"sd15","steps":20})"},
        {"flux:latent.inpaint", "{}", "latent:latent.inpaint", "{}"},
        {"latent:latent.sample", R"({"seed":1})", "latent:latent.sample", R"({"seed":1})"},
        {"nobody:knows", R"({"seed":1})", "nobody:knows", R"({"seed":1})"},
        {"", "{}", "", "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // The four fields after params go in with set values and must come out the same, so a
        // rewrite that rebuilt the node from its type and params alone would fail here.
        auto g = read(R"({"nodes":[{"id":"n","type":")" + c.type + R"(","params":)" + c.params +
                      R"(,"enabled":false,"device":"cpu","retries":2,"timeout_ms":9}]})");
        normalize_graph(g);
        EXPECT_EQ(nodes_of(g), R"([{"id":"n","type":")" + c.want_type + R"(","params":)" + c.want_params +
                                   R"(,"enabled":false,"device":"cpu","retries":2,"timeout_ms":9}])");
    }
}

TEST(NormalizeGraph, KeepsOrderEdgesAndIsIdempotent) {
    const auto original = read(R"({"nodes":[
        {"id":"z","type":"indextts:tts.synthesize","params":{"text":"a"}},
        {"id":"a","type":"latent:latent.decode"},
        {"id":"m","type":"flux:latent.sample","params":{"seed":3}}],
      "edges":[{"from":"m","from_port":"latent","to":"a","to_port":"latent"},
               {"from":"ghost","from_port":"x","to":"z","to_port":"y"}]})");
    auto once = original;
    normalize_graph(once);
    // The edge from "ghost" names no node in the graph; normalising must leave it for validation
    // to report, not drop it.
    EXPECT_EQ(once.edges, original.edges);
    ASSERT_EQ(once.nodes.size(), 3u);
    EXPECT_EQ(once.nodes[0].id, "z");
    EXPECT_EQ(once.nodes[0].type, "tts:tts.synthesize");
    // This node already has a current key, so the whole node is compared, not just its id.
    EXPECT_EQ(once.nodes[1], original.nodes[1]);
    EXPECT_EQ(once.nodes[2].id, "m");
    // The second pass meets current keys and a model that is already filled in, so it must find
    // nothing to do.
    auto twice = once;
    normalize_graph(twice);
    EXPECT_EQ(twice, once);

    Graph empty;
    normalize_graph(empty);
    EXPECT_EQ(empty, Graph{});
}

}  // namespace
}  // namespace vx::graph
