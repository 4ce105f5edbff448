// Card expansion: image cards into their operator chains (ids, types,
// params, defaults, rewired edges), the speech and lip-sync chain templates
// with their refusals and JSON form, and expansion inside normalize_graph.
#include "vx/graph/expand.h"
#include "vx/graph/graph_json.h"
#include "vx/graph/graph_messages.h"
#include "vx/graph/normalize.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

namespace vx::graph {
namespace {

using records::ExpandedSpec;
using ::testing::ElementsAreArray;

// Parses a test graph. A text that does not parse marks the test as failed but does not stop it:
// the caller goes on with an empty graph. The error is read only on the failing branch of the
// macro, so a good result never has error() called on it.
Graph read_graph(std::string_view text) {
    auto g = deserialize_graph(text);
    EXPECT_TRUE(g.has_value()) << g.error();
    return g.value_or(Graph{});
}

// "id type {params}" per node, "from.port>to.port" per edge.
std::vector<std::string> node_lines(const Graph& g) {
    std::vector<std::string> out;
    // Params are written in their stored order, so the expected strings also pin the order in
    // which keys are put in, not just their values.
    for (const auto& n : g.nodes) out.push_back(n.id + " " + n.type + " " + vx::to_json_text(n.params));
    return out;
}
// Keeps the order of the graph's edge list; a caller that does not care about order has to sort
// the lines itself.
std::vector<std::string> edge_lines(const Graph& g) {
    std::vector<std::string> out;
    for (const auto& e : g.edges) out.push_back(e.from + "." + e.from_port + ">" + e.to + "." + e.to_port);
    return out;
}

// One row of the table below: the input graph as JSON, then the graph expected after expansion in
// the line forms of node_lines and edge_lines. The nodes are compared in order, the edges without
// regard to it.
struct CardCase {
    const char* name;
    std::string graph;
    std::vector<std::string> nodes;
    std::vector<std::string> edges;
};

// Runs each card kind through expand_image_cards and compares the whole resulting graph. Together
// the rows pin which operator receives which card param, which defaults are filled in, and where
// edges that touched the card end up. An edge into a card moves to the operator that takes that
// input; an edge out of a card starts at the decoder's "image" port, whatever port it named
// before.
TEST(ExpandImageCards, CardsBecomeChains) {
    // Some values worth tracing: strength 0.5 on the sd15 image-to-image card arrives as the
    // sampler's denoise 0.5, while a flux one without strength gets 0.85. Defaults fill only
    // absent keys, so width "640" stays a string and height null stays null. The seed goes to the
    // empty latent for text to image, but to the sampler for image to image. An edge into "face"
    // turns the sd15 card into a flux chain with 40 steps and guidance 4.0, not 25 and 7.5.
    const CardCase cases[] = {
        {"flux text to image",
         R"({"nodes":[{"id":"c1","type":"flux:image.t2i","params":{"prompt":"猫"}}]})",
         {R"(c1__cond cond:cond.text_encode {"model":"flux","prompt":"猫"})",
          R"(c1__empty latent:latent.empty {"model":"flux","width":1024,"height":1024,"seed":null})",
          R"(c1__sample latent:latent.sample {"model":"flux","steps":40,"guidance":4.0,"denoise":1.0})",
          R"(c1__decode latent:latent.decode {"model":"flux"})"},
         {"c1__cond.conditioning>c1__sample.conditioning", "c1__empty.latent>c1__sample.latent",
          "c1__sample.latent>c1__decode.latent"}},
        {"sd15 image to image, image edge to the encoder",
         R"({"nodes":[{"id":"src","type":"image:image.load"},
                      {"id":"c2","type":"sd15:image.i2i","params":{"strength":0.5,"negative":"blur","image":"a.png"}}],
             "edges":[{"from":"src","from_port":"image","to":"c2","to_port":"image"}]})",
         {"src image:image.load {}",
          R"(c2__cond cond:cond.text_encode {"model":"sd15","negative":"blur"})",
          R"(c2__encode latent:latent.encode {"model":"sd15","image":"a.png"})",
          R"(c2__sample latent:latent.sample {"model":"sd15","steps":25,"guidance":7.5,"denoise":0.5,"seed":null})",
          R"(c2__decode latent:latent.decode {"model":"sd15"})"},
         {"src.image>c2__encode.image", "c2__cond.conditioning>c2__sample.conditioning",
          "c2__encode.latent>c2__sample.latent", "c2__sample.latent>c2__decode.latent"}},
        {"face edge locks an sd15 card to a flux identity chain",
         R"({"nodes":[{"id":"f","type":"image:image.load"},
                      {"id":"c3","type":"sd15:image.t2i","params":{"model":"sd15","seed":7,"face":"me.png"}}],
             "edges":[{"from":"f","from_port":"image","to":"c3","to_port":"face"}]})",
         {"f image:image.load {}",
          R"(c3__cond cond:cond.text_encode {"model":"flux"})",
          R"(c3__empty latent:latent.empty {"model":"flux","width":1024,"height":1024,"seed":7})",
          R"(c3__idenc pulid:pulid.id_encode {"face":"me.png"})",
          R"(c3__pulid_sample pulid:pulid.sample {"steps":40,"guidance":4.0,"denoise":1.0})",
          R"(c3__decode latent:latent.decode {"model":"flux"})"},
         {"f.image>c3__idenc.face", "c3__cond.conditioning>c3__pulid_sample.conditioning",
          "c3__empty.latent>c3__pulid_sample.latent", "c3__idenc.id_emb>c3__pulid_sample.id_emb",
          "c3__pulid_sample.latent>c3__decode.latent"}},
        {"portrait without a face edge still has an identity encoder",
         R"({"nodes":[{"id":"p","type":"flux:image.portrait","params":{"steps":"30"}}]})",
         {R"(p__cond cond:cond.text_encode {"model":"flux"})",
          R"(p__empty latent:latent.empty {"model":"flux","width":1024,"height":1024,"seed":null})",
          R"(p__idenc pulid:pulid.id_encode {})",
          R"(p__pulid_sample pulid:pulid.sample {"steps":"30","guidance":4.0,"id_weight":0.8,"seed":null})",
          R"(p__decode latent:latent.decode {"model":"flux"})"},
         {"p__cond.conditioning>p__pulid_sample.conditioning", "p__empty.latent>p__pulid_sample.latent",
          "p__idenc.id_emb>p__pulid_sample.id_emb", "p__pulid_sample.latent>p__decode.latent"}},
        {"instruction edit: image edge to the sampler's reference, no latent edge",
         R"({"nodes":[{"id":"src","type":"image:image.load"},
                      {"id":"e","type":"flux:image.edit","params":{"prompt":"加帽子","seed":3,"width":64}}],
             "edges":[{"from":"src","from_port":"image","to":"e","to_port":"image"}]})",
         {"src image:image.load {}",
          R"(e__cond cond:cond.text_encode {"model":"flux","prompt":"加帽子"})",
          R"(e__sample latent:kontext.sample {"model":"flux","steps":28,"guidance":2.5,"true_cfg":1.0,"seed":3})",
          R"(e__decode latent:latent.decode {"model":"flux"})"},
         {"src.image>e__sample.ref_image", "e__cond.conditioning>e__sample.conditioning",
          "e__sample.latent>e__decode.latent"}},
        {"identity-locked image to image keeps its kind's sampler keys",
         R"({"nodes":[{"id":"f","type":"image:image.load"},{"id":"c","type":"flux:image.i2i","params":{"id_weight":2}}],
             "edges":[{"from":"f","from_port":"image","to":"c","to_port":"face"}]})",
         {"f image:image.load {}",
          R"(c__cond cond:cond.text_encode {"model":"flux"})",
          R"(c__encode latent:latent.encode {"model":"flux"})",
          R"(c__idenc pulid:pulid.id_encode {})",
          R"(c__pulid_sample pulid:pulid.sample {"steps":40,"guidance":4.0,"denoise":0.85,"seed":null})",
          R"(c__decode latent:latent.decode {"model":"flux"})"},
         {"f.image>c__idenc.face", "c__cond.conditioning>c__pulid_sample.conditioning",
          "c__encode.latent>c__pulid_sample.latent", "c__idenc.id_emb>c__pulid_sample.id_emb",
          "c__pulid_sample.latent>c__decode.latent"}},
        {"output edges start at the decoder; unmatched inputs keep the vanished card",
         R"({"nodes":[{"id":"t","type":"text:text.input"},{"id":"c","type":"flux:image.t2i"},
                      {"id":"v","type":"output:preview"}],
             "edges":[{"from":"t","from_port":"text","to":"c","to_port":"prompt"},
                      {"from":"t","from_port":"text","to":"c","to_port":"negative"},
                      {"from":"t","from_port":"image","to":"c","to_port":"image"},
                      {"from":"t","from_port":"text","to":"c","to_port":"face_ref"},
                      {"from":"c","from_port":"whatever","to":"v","to_port":"in"}]})",
         {"t text:text.input {}",
          R"(c__cond cond:cond.text_encode {"model":"flux"})",
          R"(c__empty latent:latent.empty {"model":"flux","width":1024,"height":1024,"seed":null})",
          R"(c__sample latent:latent.sample {"model":"flux","steps":40,"guidance":4.0,"denoise":1.0})",
          R"(c__decode latent:latent.decode {"model":"flux"})",
          "v output:preview {}"},
         {"t.text>c__cond.prompt", "t.text>c__cond.negative", "t.image>c.image", "t.text>c.face_ref",
          "c__decode.image>v.in", "c__cond.conditioning>c__sample.conditioning", "c__empty.latent>c__sample.latent",
          "c__sample.latent>c__decode.latent"}},
        {"generic card picks sd15 only for the exact string",
         R"({"nodes":[{"id":"a","type":"image:image.t2i","params":{"model":"sd15","width":"640","height":null}},
                      {"id":"b","type":"image:image.t2i","params":{"model":"SD15"}}]})",
         {R"(a__cond cond:cond.text_encode {"model":"sd15"})",
          R"(a__empty latent:latent.empty {"model":"sd15","width":"640","height":null,"seed":null})",
          R"(a__sample latent:latent.sample {"model":"sd15","steps":25,"guidance":7.5,"denoise":1.0})",
          R"(a__decode latent:latent.decode {"model":"sd15"})",
          R"(b__cond cond:cond.text_encode {"model":"flux"})",
          R"(b__empty latent:latent.empty {"model":"flux","width":1024,"height":1024,"seed":null})",
          R"(b__sample latent:latent.sample {"model":"flux","steps":40,"guidance":4.0,"denoise":1.0})",
          R"(b__decode latent:latent.decode {"model":"flux"})"},
         {"a__cond.conditioning>a__sample.conditioning", "a__empty.latent>a__sample.latent",
          "a__sample.latent>a__decode.latent", "b__cond.conditioning>b__sample.conditioning",
          "b__empty.latent>b__sample.latent", "b__sample.latent>b__decode.latent"}},
        {"taken ids get a number after the suffix",
         R"({"nodes":[{"id":"c1__cond","type":"x:y"},{"id":"c1__cond2","type":"x:y"},
                      {"id":"c1","type":"flux:image.edit"}]})",
         {"c1__cond x:y {}", "c1__cond2 x:y {}",
          R"(c1__cond3 cond:cond.text_encode {"model":"flux"})",
          R"(c1__sample latent:kontext.sample {"model":"flux","steps":28,"guidance":2.5,"true_cfg":1.0,"seed":null})",
          R"(c1__decode latent:latent.decode {"model":"flux"})"},
         {"c1__cond3.conditioning>c1__sample.conditioning", "c1__sample.latent>c1__decode.latent"}},
        {"an edge between two cards gets both rewrites",
         R"({"nodes":[{"id":"a","type":"flux:image.t2i"},{"id":"b","type":"flux:image.i2i"}],
             "edges":[{"from":"a","from_port":"out","to":"b","to_port":"image"}]})",
         {R"(a__cond cond:cond.text_encode {"model":"flux"})",
          R"(a__empty latent:latent.empty {"model":"flux","width":1024,"height":1024,"seed":null})",
          R"(a__sample latent:latent.sample {"model":"flux","steps":40,"guidance":4.0,"denoise":1.0})",
          R"(a__decode latent:latent.decode {"model":"flux"})",
          R"(b__cond cond:cond.text_encode {"model":"flux"})",
          R"(b__encode latent:latent.encode {"model":"flux"})",
          R"(b__sample latent:latent.sample {"model":"flux","steps":40,"guidance":4.0,"denoise":0.85,"seed":null})",
          R"(b__decode latent:latent.decode {"model":"flux"})"},
         {"a__decode.image>b__encode.image", "a__cond.conditioning>a__sample.conditioning",
          "a__empty.latent>a__sample.latent", "a__sample.latent>a__decode.latent",
          "b__cond.conditioning>b__sample.conditioning", "b__encode.latent>b__sample.latent",
          "b__sample.latent>b__decode.latent"}},
    };
    for (const auto& c : cases) {
        // Puts the row's name into the message of a failing check, since all rows share the same
        // assertions.
        SCOPED_TRACE(c.name);
        auto g = read_graph(c.graph);
        expand_image_cards(g);
        // Order counts here: a chain stands where its card stood, so in the preview row the chain
        // of "c" comes between "t" and "v".
        EXPECT_THAT(node_lines(g), ElementsAreArray(c.nodes));
        // Compared as sets: the chain edges of different cards may come in
        // any order (the order of rewritten edges has its own test).
        auto got = edge_lines(g);
        // A copy, because the table is const and the sort works in place. Sorting keeps repeats,
        // so an edge produced twice still fails the comparison.
        auto want = c.edges;
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
    }
}

// Covers the order that the table test sorts away: edges that existed before keep their relative
// order and come ahead of the edges made inside the chain.
TEST(ExpandImageCards, RewrittenEdgesKeepTheirOrderBeforeChainEdges) {
    // The output edge is listed before the input edge on purpose: code that handled inputs first
    // and outputs second would swap the two and fail.
    auto g = read_graph(R"({"nodes":[{"id":"t","type":"text:text.input"},{"id":"c","type":"flux:image.t2i"},
                               {"id":"v","type":"output:preview"}],
                      "edges":[{"from":"c","from_port":"image","to":"v","to_port":"in"},
                               {"from":"t","from_port":"text","to":"c","to_port":"prompt"}]})");
    expand_image_cards(g);
    auto edges = edge_lines(g);
    // Two rewritten edges plus three inside the chain: cond to sample, empty to sample, sample to
    // decode. An ASSERT, because the indexing below needs the entries to exist.
    ASSERT_EQ(edges.size(), 5u);
    EXPECT_EQ(edges[0], "c__decode.image>v.in");
    EXPECT_EQ(edges[1], "t.text>c__cond.prompt");
}

// Every operator of a chain must take over the card's enabled flag, device, retries and timeout.
// The flag matters most: topo_layers skips only disabled nodes, so a chain node that came out
// enabled would be placed in a layer although the user had switched the card off.
TEST(ExpandImageCards, ChainNodesInheritTheCardsRunFields) {
    // The portrait card is used because it gives one of the longest chains, with the identity
    // encoder and its own sampler next to the usual operators.
    auto g = read_graph(R"({"nodes":[{"id":"c","type":"flux:image.portrait","enabled":false,"device":"cpu",
                                "retries":3,"timeout_ms":5000}]})");
    expand_image_cards(g);
    // The five are cond, empty, idenc, pulid_sample and decode. Without this count the loop below
    // would pass on an empty graph.
    ASSERT_EQ(g.nodes.size(), 5u);
    for (const auto& n : g.nodes) {
        SCOPED_TRACE(n.id);
        EXPECT_FALSE(n.enabled);
        EXPECT_EQ(n.device, records::NodeDevice::cpu);
        EXPECT_EQ(n.retries, 3u);
        EXPECT_EQ(n.timeout_ms, 5000u);
    }
}

// Two guarantees: a graph with no card comes back equal in every compared field, and expanding a
// second time changes nothing, because the chain's own types are not card types.
TEST(ExpandImageCards, GraphWithoutCardsAndExpandedGraphsStayAsTheyAre) {
    // Chosen to tempt a rewrite: "FLUX:image.t2i" differs from a card key only in case and must
    // not match, the edge to "ghost" names no node and must survive, and "b" before "a" would show
    // any sorting.
    const auto plain = read_graph(R"({"nodes":[{"id":"b","type":"latent:latent.decode"},{"id":"a","type":"FLUX:image.t2i"}],
                                "edges":[{"from":"b","from_port":"image","to":"ghost","to_port":"x"}]})");
    // Expansion works in place, so the untouched copy is kept for the comparison.
    auto g = plain;
    expand_image_cards(g);
    EXPECT_EQ(g, plain);

    auto twice = read_graph(R"({"nodes":[{"id":"c","type":"flux:image.i2i"}]})");
    expand_image_cards(twice);
    // Taken between the two calls, so it holds the result of the first expansion only.
    const auto once = twice;
    expand_image_cards(twice);
    EXPECT_EQ(twice, once);
}

// Ids have to be unique over the whole graph, not just within one chain, since edges refer to
// nodes by id alone. The ids here are built so that the plain "<card>__<suffix>" form would meet
// nodes that already exist or another card's id.
TEST(ExpandImageCards, ChainIdsNeverCollideWhateverTheCardIdLooksLike) {
    // "x__cond" as a card id makes "x__cond__cond"; a card "x" next to a
    // node "x__decode" and a second card whose own chain would reuse ids.
    auto g = read_graph(R"({"nodes":[{"id":"x__decode","type":"k:k"},{"id":"x","type":"flux:image.portrait"},
                               {"id":"x__cond","type":"flux:image.t2i"},{"id":"","type":"flux:image.edit"}]})");
    expand_image_cards(g);
    std::unordered_set<std::string> ids;
    // insert reports false for an id seen before, and the message then names the repeated id.
    for (const auto& n : g.nodes) EXPECT_TRUE(ids.insert(n.id).second) << n.id;
    // The plain node already holds "x__decode" and keeps it, so the decoder of card "x" has to
    // move on to the number 2.
    EXPECT_TRUE(ids.contains("x__decode2"));
    EXPECT_TRUE(ids.contains("x__cond__cond"));
    // An empty card id is not special: nothing, then "__", then the suffix.
    EXPECT_TRUE(ids.contains("__cond"));
}

// Cards must be removed as the nodes they are, not by looking up their id, or a second node with
// the same id would be lost too.
TEST(ExpandImageCards, NodeSharingACardsIdIsKept) {
    // Duplicate ids are validation's to report; the non-card node must not
    // vanish with the card.
    auto g = read_graph(R"({"nodes":[{"id":"c","type":"flux:image.edit"},{"id":"c","type":"output:preview"}]})");
    expand_image_cards(g);
    EXPECT_THAT(node_lines(g), ::testing::Contains("c output:preview {}"));
    // Three operators from the edit card (cond, sample, decode) plus the preview node. Removing by
    // id would leave three.
    EXPECT_EQ(g.nodes.size(), 4u);
}

// The set is both input and output: unique_sub_id records each id it hands out, so a caller can
// ask again with the same set and never get the same id twice.
TEST(UniqueSubId, AppendsTheFirstFreeNumber) {
    std::unordered_set<std::string> taken{"c1__cond", "c1__cond2"};
    // The plain form and number 2 are taken, so 3 is the first free one. Numbering starts at 2;
    // the plain form counts as the first.
    EXPECT_EQ(unique_sub_id("c1", "cond", taken), "c1__cond3");
    // The same call again gives 4, because the call above recorded "c1__cond3".
    EXPECT_EQ(unique_sub_id("c1", "cond", taken), "c1__cond4");
    // A free id gets no number at all.
    EXPECT_EQ(unique_sub_id("c1", "decode", taken), "c1__decode");
    // Ids without a number are recorded as well, so the next "decode" for "c1" could not reuse
    // this one.
    EXPECT_TRUE(taken.contains("c1__decode"));
}

// Exercises both steps of normalize_graph on one graph: the legacy speech key is replaced, the
// image card is expanded, and the node and edge that need neither stay. The speech node remains a
// single node, as only image cards are expanded here.
TEST(NormalizeGraph, ExpandsCardsAfterReplacingLegacyKeys) {
    auto g = read_graph(R"({"nodes":[{"id":"old","type":"cosyvoice3:tts.synthesize","params":{"text":"hi"}},
                               {"id":"c","type":"sd15:image.t2i","params":{"prompt":"p"}},
                               {"id":"v","type":"output:preview"}],
                      "edges":[{"from":"c","from_port":"image","to":"v","to_port":"in"}]})");
    normalize_graph(g);
    // The alias brings a model, and the node had none, so "model" is added behind "text". The card
    // shows the sd15 defaults: 512 by 512, 25 steps and guidance 7.5, where flux has 1024 by 1024,
    // 40 and 4.0.
    EXPECT_THAT(node_lines(g),
                ElementsAreArray(std::vector<std::string>{
                    R"(old tts:tts.synthesize {"text":"hi","model":"cosyvoice3"})",
                    R"(c__cond cond:cond.text_encode {"model":"sd15","prompt":"p"})",
                    R"(c__empty latent:latent.empty {"model":"sd15","width":512,"height":512,"seed":null})",
                    R"(c__sample latent:latent.sample {"model":"sd15","steps":25,"guidance":7.5,"denoise":1.0})",
                    R"(c__decode latent:latent.decode {"model":"sd15"})",
                    "v output:preview {}"}));
    // The only edge of the input comes first, now starting at the decoder that replaced the card.
    EXPECT_EQ(edge_lines(g).front(), "c__decode.image>v.in");
    const auto once = g;
    // A second pass must find neither a legacy key nor a card, so a graph that was normalised and
    // saved can be loaded again without changing.
    normalize_graph(g);
    EXPECT_EQ(g, once);
}

// ---- speech and lip-sync chain templates ----

std::string spec_text(std::string_view type, std::string_view params) {
    auto p = vx::json::parse(params);
    EXPECT_TRUE(p.has_value());
    // Falls back to an empty object when the params did not parse, so the expansion still runs and
    // the failed check above is what gets reported.
    auto s = expand_voice_lipsync_card(type, p.value_or(vx::Json::object()));
    // Success and refusal both become one string, so a test can compare either with a plain
    // EXPECT_EQ; the "error: " prefix keeps them apart.
    return s ? vx::to_json_text(*s) : "error: " + s.error();
}

// The node list of a spec as "suffix type {params}".
std::vector<std::string> spec_nodes(std::string_view type, std::string_view params) {
    auto p = vx::json::parse(params);
    auto s = expand_voice_lipsync_card(type, p.value_or(vx::Json::object()));
    std::vector<std::string> out;
    // A refusal becomes a single line, so a row that expected nodes fails with the refusal's text
    // in the message instead of reading a missing value.
    if (!s) return {"error: " + s.error()};
    for (const auto& n : s->nodes) out.push_back(n.suffix + " " + n.node_type + " " + vx::to_json_text(n.params));
    return out;
}

// Checks which engine's operators a card turns into and which params each operator receives. Edges
// and port mappings are left to the JSON test below.
TEST(ExpandVoiceLipsyncCard, ChainNodesFollowTheCardsEngineAndParams) {
    struct Case {
        const char* type;
        const char* params;
        std::vector<std::string> nodes;
    };
    // The speech chain with no params to pass on. Several rows share it, because their params must
    // have no effect: an engine name in the wrong case, empty strings, and values of the wrong
    // type such as 7 for prompt_text or null for voice.
    const std::vector<std::string> cosy_plain = {"ref cosyvoice3:cv.ref_feat {}", "tok cosyvoice3:cv.token_gen {}",
                                                 "voc cosyvoice3:cv.vocode {}"};
    // Engine names match exactly: "indextts" and "latentsync" switch engine, while "INDEXTTS" and
    // "LatentSync" leave the default. Defaults again apply to absent keys only: without lang the
    // indextts token node gets "zh", but an explicit null is passed on as null. A missing fps
    // becomes 25, and "30" stays a string; it goes to three of the four lip-sync nodes, not to
    // denoise. The indextts chain drops prompt_text.
    const Case cases[] = {
        {"tts:tts.synthesize", "{}", cosy_plain},
        {"tts:tts.synthesize", R"({"model":"INDEXTTS","lang":"en"})", cosy_plain},
        {"tts:tts.synthesize", R"({"prompt_text":"","voice":""})", cosy_plain},
        {"tts:tts.synthesize", R"({"prompt_text":7,"voice":null})", cosy_plain},
        {"tts:tts.synthesize", R"({"prompt_text":"你好呀","ref_text":"x"})",
         {"ref cosyvoice3:cv.ref_feat {}", R"(tok cosyvoice3:cv.token_gen {"prompt_text":"你好呀"})",
          "voc cosyvoice3:cv.vocode {}"}},
        {"tts:tts.synthesize", R"({"model":"indextts","prompt_text":"p"})",
         {"ref indextts:it.ref_feat {}", R"(tok indextts:it.token_gen {"lang":"zh"})", "voc indextts:it.vocode {}"}},
        {"tts:tts.synthesize", R"({"model":"indextts","lang":null})",
         {"ref indextts:it.ref_feat {}", R"(tok indextts:it.token_gen {"lang":null})", "voc indextts:it.vocode {}"}},
        {"lipsync:video.lipsync", "{}",
         {R"(af musetalk:lip.audio_features {"fps":25})", R"(fa musetalk:lip.face_align {"fps":25})",
          "dn musetalk:lip.denoise {}", R"(cp musetalk:lip.composite {"fps":25})"}},
        {"lipsync:video.lipsync", R"({"model":"latentsync","fps":30})",
         {R"(af latentsync:ls.audio_features {"fps":30})", R"(fa latentsync:ls.face_align {"fps":30})",
          "dn latentsync:ls.denoise {}", R"(cp latentsync:ls.restore {"fps":30})"}},
        {"lipsync:video.lipsync", R"({"model":"LatentSync","fps":"30"})",
         {R"(af musetalk:lip.audio_features {"fps":"30"})", R"(fa musetalk:lip.face_align {"fps":"30"})",
          "dn musetalk:lip.denoise {}", R"(cp musetalk:lip.composite {"fps":"30"})"}},
    };
    for (const auto& c : cases) {
        // These rows have no name, so type and params together identify the failing one.
        SCOPED_TRACE(std::string(c.type) + " " + c.params);
        EXPECT_THAT(spec_nodes(c.type, c.params), ElementsAreArray(c.nodes));
    }
}

// Pins the complete JSON form, key order included: nodes, then the edges between them by suffix,
// then inputs and outputs, which map each port of the card to a port of one chain node.
TEST(ExpandVoiceLipsyncCard, WholeSpecsInTheirJsonForm) {
    // The "ref" node feeds both later nodes, so its output appears in two edges. The card's text
    // goes to "tok" and its reference audio to "ref".
    EXPECT_EQ(spec_text("tts:tts.synthesize", R"({"model":"indextts","lang":"en"})"),
              R"({"nodes":[{"suffix":"ref","node_type":"indextts:it.ref_feat","params":{}},)"
              R"({"suffix":"tok","node_type":"indextts:it.token_gen","params":{"lang":"en"}},)"
              R"({"suffix":"voc","node_type":"indextts:it.vocode","params":{}}],)"
              R"("edges":[{"from":"ref","from_port":"ref","to":"tok","to_port":"ref"},)"
              R"({"from":"ref","from_port":"ref","to":"voc","to_port":"ref"},)"
              R"({"from":"tok","from_port":"codes","to":"voc","to_port":"codes"}],)"
              R"("inputs":[{"port":"text","suffix":"tok","node_port":"text"},)"
              R"({"port":"ref_audio","suffix":"ref","node_port":"audio"}],)"
              R"("outputs":[{"port":"audio","suffix":"voc","node_port":"audio"}]})");
    // The default engine passes "tokens" from "tok" to "voc" where indextts passes "codes". Only
    // this fragment is searched for, as the rest of the form is pinned above.
    EXPECT_EQ(spec_text("tts:tts.synthesize", "{}").find(R"({"from":"tok","from_port":"tokens","to":"voc")") !=
                  std::string::npos,
              true);
    // One card port may map to several nodes: video goes to both face alignment and composite,
    // audio to both audio features and composite. Whoever applies the spec must therefore expect a
    // port to repeat in "inputs".
    EXPECT_EQ(spec_text("lipsync:video.lipsync", R"({"fps":24})"),
              R"({"nodes":[{"suffix":"af","node_type":"musetalk:lip.audio_features","params":{"fps":24}},)"
              R"({"suffix":"fa","node_type":"musetalk:lip.face_align","params":{"fps":24}},)"
              R"({"suffix":"dn","node_type":"musetalk:lip.denoise","params":{}},)"
              R"({"suffix":"cp","node_type":"musetalk:lip.composite","params":{"fps":24}}],)"
              R"("edges":[{"from":"af","from_port":"features","to":"dn","to_port":"features"},)"
              R"({"from":"fa","from_port":"meta","to":"dn","to_port":"meta"},)"
              R"({"from":"fa","from_port":"meta","to":"cp","to_port":"meta"},)"
              R"({"from":"dn","from_port":"faces","to":"cp","to_port":"faces"}],)"
              R"("inputs":[{"port":"video","suffix":"fa","node_port":"video"},)"
              R"({"port":"video","suffix":"cp","node_port":"video"},)"
              R"({"port":"audio","suffix":"af","node_port":"audio"},)"
              R"({"port":"audio","suffix":"cp","node_port":"audio"}],)"
              R"("outputs":[{"port":"video","suffix":"cp","node_port":"video"}]})");
}

// Two refusals: a speech card with a trained voice selected, and a type that has no chain
// template.
TEST(ExpandVoiceLipsyncCard, Refusals) {
    const std::string voice = std::string("error: ") + msg::kCardUsesTrainedVoice;
    EXPECT_EQ(spec_text("tts:tts.synthesize", R"({"voice":"小明"})"), voice);
    // The voice is refused for either engine; choosing indextts does not get round it.
    EXPECT_EQ(spec_text("tts:tts.synthesize", R"({"voice":"v1","model":"indextts"})"), voice);
    // Spells the text out, because the two checks above use the constant and would follow any
    // change to it.
    EXPECT_EQ(voice, "error: 这张卡选了「训练音色」，展开后算子链只认参考音频：先清空训练音色再展开");
    // Keys must match exactly. A legacy speech key is not accepted, so it has to go through
    // replace_legacy_node_types first; an operator type, a trailing space and an empty key are
    // refused as well.
    for (const char* key : {"cosyvoice3:tts.synthesize", "latent:latent.sample", "lipsync:video.lipsync ", ""}) {
        SCOPED_TRACE(key);
        // The text quotes the key as given, so the trailing space shows and an empty key leaves
        // empty brackets.
        EXPECT_EQ(spec_text(key, "{}"), std::string("error: 「") + key + "」没有可展开的算子链");
    }
}

// expand_node_spec takes params that may be absent or of any JSON type. Anything that is not an
// object must give the same chain as an empty object, not a refusal.
TEST(ExpandNodeSpec, ParamsThatAreNotAnObjectCountAsEmpty) {
    const auto want = expand_voice_lipsync_card("lipsync:video.lipsync", vx::Json::object());
    ASSERT_TRUE(want.has_value());
    // Absent, null, array, number and string. The 30 and "fps" look like lip-sync settings, yet
    // must not be read as such: the result still has the default fps of 25.
    for (const auto& p : std::vector<std::optional<vx::Json>>{
             std::nullopt, vx::Json(nullptr), vx::Json::array({1, 2}), vx::Json(30), vx::Json("fps")}) {
        SCOPED_TRACE(p ? vx::json::write(*p) : "missing");
        auto got = expand_node_spec("lipsync:video.lipsync", p);
        // An ASSERT, because the next line dereferences the result; a refusal ends the whole test,
        // not just this round.
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, *want);
    }
    // The counterpart: a real object does get through, so the equal results above do not come from
    // params being ignored altogether.
    auto with = expand_node_spec("lipsync:video.lipsync", vx::Json{{"fps", 12}});
    ASSERT_TRUE(with.has_value());
    // The first node is the audio feature node, which takes fps. The outer parentheses are needed
    // because the preprocessor would split the macro's arguments at the comma inside the braces.
    EXPECT_EQ(with->nodes[0].params, (vx::OrderedMap<vx::Json>{{"fps", vx::Json(12)}}));
}

}  // namespace
}  // namespace vx::graph
