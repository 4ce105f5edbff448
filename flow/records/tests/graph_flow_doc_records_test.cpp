// Graphs and flow documents: one table of inputs per record family, each
// read from text and from the parsed value (the same failure, text adding
// the position), the written forms, round trips, and the expansion record.
#include "vx/records/flow_doc_records.h"
#include "vx/records/graph_records.h"

#include "records_test_util.h"

#include <gtest/gtest.h>

namespace vx::records {
namespace {

using testing::text_failure_is;
using testing::text_outcome;
using testing::value_outcome;

// Holds graphs and flow documents to exact reading rules and exact written text. Each table row
// goes through run_cases, which reads the same JSON once as a parsed value and once as text and
// expects matching outcomes, with a separate text message where the two readers notice a problem
// at different moments. Further tests cover defaults, rules checked from text alone, and records
// that are written and read back. The expansion record at the end is checked in its written forms
// only.
struct Case {
    std::string json;
    std::string want;               // "ok" or the failure message (from a value)
    std::string text_want = {};     // the text failure message when it differs
};

// Runs every row even after a mismatch, since the checks are EXPECT and not ASSERT, and prints the
// JSON of a failing row because the rows have no names.
template <class T>
void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        std::string from_value = value_outcome<T>(c.json);
        std::string from_text = text_outcome<T>(c.json);
        // An empty text_want means that both readers give the same message. Both operands are
        // strings inside the row, so the reference binds without a copy.
        const std::string& text_want = c.text_want.empty() ? c.want : c.text_want;
        EXPECT_EQ(from_value, c.want) << c.json;
        // A text failure also carries its position, so it goes through text_failure_is, while the
        // value's message above is compared exactly.
        if (text_want == "ok") EXPECT_EQ(from_text, "ok") << c.json;
        else EXPECT_TRUE(text_failure_is(from_text, text_want)) << c.json << "\n got: " << from_text;
    }
}

// Null is accepted where a field is optional, as for device and timeout_ms, but not for fields
// that merely have a default, such as retries, enabled and params. Numbers are range-checked and
// not converted: retries takes 4294967295 but refuses 4294967296, -1 and 1.0. A device is either a
// lower-case name or a map with that name as its single key and null as its value.
TEST(GraphRecords, Reading) {
    // Records may be objects or arrays in field order, and trailing fields with defaults may be
    // left out of the array. With one element too many, as in [[],[],[]], the value reader knows
    // the length and reports 3, while the text reader has its two fields, meets more input and
    // reports trailing characters. Unknown object keys are skipped whatever they contain, and keys
    // are case-sensitive, so "ID" leaves id missing.
    run_cases<Graph>({
        {R"({})", "ok"},
        {R"([])", "ok"},
        {R"([[],[]])", "ok"},
        {R"([[],[],[]])", "invalid length 3, expected fewer elements in array", "trailing characters"},
        {R"(7)", "invalid type: integer `7`, expected struct Graph"},
        {R"({"nodes":{}})", "invalid type: map, expected a sequence"},
        {R"({"nodes":[{"id":"a","type":"t","x":10,"extra":{"deep":[1,{"k":2}]}}]})", "ok"},
        {R"({"nodes":[{"ID":"a","type":"t"}]})", "missing field `id`"},
        {R"({"nodes":[{"id":"a","Type":"t"}]})", "missing field `type`"},
        {R"({"nodes":[{}]})", "missing field `id`"},
        {R"({"nodes":[["a","t",{"p":1},false,"cpu",2,5000]]})", "ok"},
        {R"({"nodes":[["a","t",{},true,null,0,null,8]]})", "invalid length 8, expected fewer elements in array",
         "trailing characters"},
        {R"({"nodes":[["a"]]})", "invalid length 1, expected struct GraphNode with 7 elements"},
        {R"({"nodes":[[]]})", "invalid length 0, expected struct GraphNode with 7 elements"},
        {R"({"nodes":[{"id":"a","type":"t","device":null,"timeout_ms":null}]})", "ok"},
        {R"({"nodes":[{"id":"a","type":"t","retries":null}]})", "invalid type: null, expected u32"},
        {R"({"nodes":[{"id":"a","type":"t","enabled":null}]})", "invalid type: null, expected a boolean"},
        {R"({"nodes":[{"id":"a","type":"t","params":null}]})", "invalid type: null, expected a map"},
        {R"({"nodes":[{"id":"a","type":"t","params":[1]}]})", "invalid type: sequence, expected a map"},
        {R"({"nodes":[{"id":null,"type":"t"}]})", "invalid type: null, expected a string"},
        {R"({"nodes":[{"id":"a","type":"t","device":{"gpu":null}}]})", "ok"},
        {R"({"nodes":[{"id":"a","type":"t","device":"cloud"}]})", "ok"},
        {R"({"nodes":[{"id":"a","type":"t","device":"GPU"}]})",
         "unknown variant `GPU`, expected one of `cpu`, `gpu`, `cloud`"},
        {R"({"nodes":[{"id":"a","type":"t","device":"npu"}]})",
         "unknown variant `npu`, expected one of `cpu`, `gpu`, `cloud`"},
        {R"({"nodes":[{"id":"a","type":"t","device":2}]})", "invalid type: integer `2`, expected string or map",
         "expected value"},
        {R"({"nodes":[{"id":"a","type":"t","device":{}}]})", "invalid value: map, expected map with a single key",
         "expected value"},
        {R"({"nodes":[{"id":"a","type":"t","device":{"gpu":1}}]})", "invalid type: integer `1`, expected unit"},
        {R"({"nodes":[{"id":"a","type":"t","retries":4294967295}]})", "ok"},
        {R"({"nodes":[{"id":"a","type":"t","retries":4294967296}]})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"nodes":[{"id":"a","type":"t","retries":-1}]})", "invalid value: integer `-1`, expected u32"},
        {R"({"nodes":[{"id":"a","type":"t","retries":1.0}]})", "invalid type: floating point `1.0`, expected u32"},
        {R"({"nodes":[{"id":"a","type":"t","timeout_ms":18446744073709551615}]})", "ok"},
        {R"({"nodes":[{"id":"a","type":"t","timeout_ms":-5}]})", "invalid value: integer `-5`, expected u64"},
        {R"({"edges":[{"from":"a","from_port":"o"}]})", "missing field `to`"},
        {R"({"edges":[{"to_port":"i","to":"b","from_port":"o"}]})", "missing field `from`"},
        {R"({"edges":[["a"]]})", "invalid length 1, expected struct Edge with 4 elements"},
        {R"({"edges":[["a","o","b","i"]]})", "ok"},
    });
}

TEST(GraphRecords, DefaultsArrayFormAndTextOnlyRules) {
    auto object = vx::from_json_text<Graph>(R"({"nodes": [{"id": "a", "type": "t"}]})");
    // Two of the seven node elements are given; the other five take the same defaults as the keys
    // left out of the object above.
    auto array = vx::from_json_value<Graph>(testing::parse_or_die(R"({"nodes": [["a", "t"]]})"));
    ASSERT_TRUE(object && array);
    EXPECT_EQ(*object, *array);
    const GraphNode& n = object->nodes.at(0);
    EXPECT_TRUE(n.params.empty());
    // Enabled is the default that is not zero or empty: a node that says nothing about it takes
    // part.
    EXPECT_TRUE(n.enabled);
    EXPECT_FALSE(n.device);
    EXPECT_EQ(n.retries, 0u);
    EXPECT_FALSE(n.timeout_ms);
    EXPECT_TRUE(object->edges.empty());

    // All seven elements by position: id, type, params, enabled, device, retries and timeout_ms.
    // The device uses the single-key map form, which must give the same value as the plain string.
    auto full = vx::from_json_text<Graph>(R"({"nodes":[["a","t",{"p":1},false,{"gpu":null},2,5000]]})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->nodes[0].device, NodeDevice::gpu);
    EXPECT_EQ(full->nodes[0].timeout_ms, 5000u);
    EXPECT_FALSE(full->nodes[0].enabled);

    // Repeating a node key is refused in text; inside params the later value wins.
    EXPECT_TRUE(text_failure_is(text_outcome<Graph>(R"({"nodes":[{"id":"a","type":"t","params":{},"params":{}}]})"),
                                "duplicate field `params`"));
    EXPECT_TRUE(text_failure_is(text_outcome<Graph>(R"({"nodes":[],"nodes":[]})"), "duplicate field `nodes`"));
    // For p given as 1 and then as 2, the second value replaces the first in its original place,
    // so p is still written before q.
    auto later = vx::from_json_text<Graph>(R"({"nodes":[{"id":"a","type":"t","params":{"p":1,"q":0,"p":2}}]})");
    ASSERT_TRUE(later);
    EXPECT_EQ(vx::json::write(vx::to_json_value(later->nodes[0].params)), R"({"p":2,"q":0})");
    EXPECT_TRUE(text_failure_is(text_outcome<Graph>("{\"nodes\":[]} x"), "trailing characters"));
    // Whitespace around the document is allowed; the case above shows that anything else after it
    // is not.
    EXPECT_EQ(text_outcome<Graph>(" \t\r\n{}\n "), "ok");
}

TEST(GraphRecords, WrittenFormReadsBack) {
    Graph g;
    // Node a leaves both optional fields unset and node b sets both, so the text below covers each
    // state.
    g.nodes.push_back({"a", "t", {{"w", vx::Json(512)}}, true, std::nullopt, 0, std::nullopt});
    g.nodes.push_back({"b", "u", {}, false, NodeDevice::cloud, 3, 60000});
    g.edges.push_back({"a", "image", "b", "in"});
    std::string text = vx::to_json_text(g);
    // The two unset optionals are written differently: device loses its key, while timeout_ms
    // stays as null. Both read back as unset, which the comparison with g confirms.
    EXPECT_EQ(text,
              R"({"nodes":[{"id":"a","type":"t","params":{"w":512},"enabled":true,"retries":0,"timeout_ms":null},)"
              R"({"id":"b","type":"u","params":{},"enabled":false,"device":"cloud","retries":3,"timeout_ms":60000}],)"
              R"("edges":[{"from":"a","from_port":"image","to":"b","to_port":"in"}]})");
    // The span only views text, so text has to stay alive during the call. It is built with an
    // explicit size and does not rely on a terminating zero.
    auto back = vx::from_json_bytes<Graph>(std::span<const char>(text.data(), text.size()));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, g);
    EXPECT_EQ(vx::from_json_value<Graph>(vx::to_json_value(g)), g);
}

// A missing-field message names the first absent field in field order: a group lacking both x and
// width reports x. For a short array, the number is the index of the first absent element that has
// no default. The group ["g1"] gets a default title at index 1 and lacks x at index 2, so it
// reports length 2 although it holds one element.
TEST(FlowDocRecords, Reading) {
    const std::string g = R"("graph":{})";
    // Puts the required graph in front so that a row spells out just the part it checks. The comma
    // is added only when something follows: doc("") gives {"graph":{}}, and a viewport of null
    // gives {"graph":{},"viewport":null}.
    auto doc = [&](std::string rest) { return "{" + g + (rest.empty() ? "" : "," + rest) + "}"; };
    // maskBases and mask_bases name the same field, so giving both is a duplicate in either order,
    // and the message uses the first spelling. These rows hold for parsed values too, because the
    // two spellings are distinct keys there. MaskBases is neither spelling and is ignored, even
    // with a number as its value. The array form needs at least the graph and takes at most eight
    // elements.
    run_cases<FlowDoc>({
        {doc(""), "ok"},
        {R"({"positions":{}})", "missing field `graph`"},
        {"5", "invalid type: integer `5`, expected struct FlowDoc"},
        {doc(R"("maskBases":{"a":"m.png"},"mask_bases":{"a":"n.png"})"), "duplicate field `maskBases`"},
        {doc(R"("mask_bases":{"a":"n.png"},"maskBases":{"a":"m.png"})"), "duplicate field `maskBases`"},
        {doc(R"("MaskBases":5,"unknown":[1,{"x":[]}])"), "ok"},
        {doc(R"("viewport":null)"), "ok"},
        {doc(R"("viewport":{})"), "missing field `x`"},
        {doc(R"("viewport":{"x":1,"y":2})"), "missing field `zoom`"},
        {doc(R"("viewport":[1,2,0.5])"), "ok"},
        {doc(R"("viewport":[1,2])"), "invalid length 2, expected struct Viewport with 3 elements"},
        {doc(R"("positions":{"a":{"x":1,"y":2}})"), "invalid type: map, expected an array of length 2"},
        {doc(R"("positions":{"a":[1]})"), "invalid length 1, expected an array of length 2"},
        {doc(R"("positions":{"a":[]})"), "invalid length 0, expected an array of length 2"},
        {doc(R"("positions":{"a":[1,2,3]})"), "invalid length 3, expected fewer elements in array",
         "trailing characters"},
        {doc(R"("positions":{"a":["10",2]})"), "invalid type: string \"10\", expected f32"},
        {doc(R"("positions":null)"), "invalid type: null, expected a map"},
        {doc(R"("sizes":{"a":[0,0]},"exposed":{"a":["prompt"]})"), "ok"},
        {doc(R"("exposed":{"a":"prompt"})"), "invalid type: string \"prompt\", expected a sequence"},
        {doc(R"("groups":null)"), "invalid type: null, expected a sequence"},
        {doc(R"("groups":[{"id":"g","x":0,"y":0,"width":10,"height":10}])"), "ok"},
        {doc(R"("groups":[{"id":"g","x":0,"y":0,"height":10}])"), "missing field `width`"},
        {doc(R"("groups":[{"id":"g","y":0,"height":10}])"), "missing field `x`"},
        {doc(R"("groups":[["g1"]])"), "invalid length 2, expected struct FlowGroupDoc with 6 elements"},
        {doc(R"("groups":[["g1","t",1,2,3,4]])"), "ok"},
        {doc(R"("expandedFrom":{"a__x":{"id":"a","key":"k"}})"), "ok"},
        {doc(R"("expandedFrom":{"a__x":{"id":"a"}})"), "missing field `key`"},
        {doc(R"("expandedFrom":{"a__x":{"id":"a","key":"k","params":null}})"),
         "invalid type: null, expected a map"},
        {doc(R"("expandedFrom":{"a__x":["a"]})"), "invalid length 1, expected struct ExpandedFromDoc with 6 elements"},
        {R"([])", "invalid length 0, expected struct FlowDoc with 8 elements"},
        {R"([{}])", "ok"},
        {R"([{},{},{},{},[],{},{},null])", "ok"},
        {R"([{},{},{},{},[],{},{},null,1])", "invalid length 9, expected fewer elements in array",
         "trailing characters"},
        {R"({"graph":{"nodes":[{"id":"a"}]}})", "missing field `type`"},
    });
}

TEST(FlowDocRecords, DefaultsAliasAndRoundTrip) {
    auto only_graph = vx::from_json_value<FlowDoc>(testing::parse_or_die(R"({"graph":{"nodes":[["a","t"]]}})"));
    auto as_array = vx::from_json_text<FlowDoc>(R"([{"nodes":[["a","t"]]}])");
    ASSERT_TRUE(only_graph && as_array);
    EXPECT_EQ(*only_graph, *as_array);
    // Everything but the graph may be absent. The maps and lists then start empty, and the
    // viewport is unset instead of zeroed.
    EXPECT_TRUE(only_graph->positions.empty() && only_graph->sizes.empty() && only_graph->mask_bases.empty() &&
                only_graph->groups.empty() && only_graph->expanded_from.empty() && only_graph->exposed.empty());
    EXPECT_FALSE(only_graph->viewport);

    auto alias = vx::from_json_text<FlowDoc>(R"({"graph":{},"mask_bases":{"a":"m.png"}})");
    auto main_key = vx::from_json_text<FlowDoc>(R"({"graph":{},"maskBases":{"a":"m.png"}})");
    ASSERT_TRUE(alias && main_key);
    // Reading the alias leaves no trace of which spelling was used, and the written form below
    // uses maskBases.
    EXPECT_EQ(*alias, *main_key);

    // Leaves out the group's title and every optional part of the expandedFrom entry, so the
    // checks below see their defaults.
    auto group = vx::from_json_text<FlowDoc>(R"({"graph":{},"groups":[{"id":"g","x":1,"y":2,"width":3,"height":4}],)"
                                             R"("expandedFrom":{"a":{"id":"c","key":"k"}},"positions":{"a":[1,2.5]}})");
    ASSERT_TRUE(group);
    EXPECT_EQ(group->groups[0].title, "");
    const ExpandedFromDoc& from = *group->expanded_from.get("a");
    EXPECT_TRUE(from.params.empty());
    EXPECT_EQ(from.x, 0.0f);
    EXPECT_FALSE(from.collapse_at);
    EXPECT_EQ((*group->positions.get("a")), (std::array<float, 2>{1.0f, 2.5f}));

    FlowDoc d;
    d.graph.nodes.push_back({"a", "t", {}, true, std::nullopt, 0, std::nullopt});
    // 0.1f is chosen because it is not exact in 32 bits: text shows the short 0.1, and a parsed
    // value shows the widened digits.
    d.positions.insert_or_assign("a", {0.1f, 20});
    d.mask_bases.insert_or_assign("a", "masks/a.png");
    d.groups.push_back({"g", "组", 1, 2, 3, 4});
    d.expanded_from.insert_or_assign("a", {"c", "k", {{"v", vx::Json("x")}}, 5, 6, true});
    d.exposed.insert_or_assign("a", {"prompt"});
    std::string text = vx::to_json_text(d);
    EXPECT_EQ(text,
              R"({"graph":{"nodes":[{"id":"a","type":"t","params":{},"enabled":true,"retries":0,"timeout_ms":null}],"edges":[]},)"
              R"("positions":{"a":[0.1,20.0]},"sizes":{},"maskBases":{"a":"masks/a.png"},)"
              R"("groups":[{"id":"g","title":"组","x":1.0,"y":2.0,"width":3.0,"height":4.0}],)"
              R"("expandedFrom":{"a":{"id":"c","key":"k","params":{"v":"x"},"x":5.0,"y":6.0,"collapseAt":true}},)"
              R"("exposed":{"a":["prompt"]},"viewport":null})");
    // Through a parsed value the f32 position shows its exact widening and still reads back.
    vx::Json value = vx::to_json_value(d);
    EXPECT_NE(vx::json::write(value).find("[0.10000000149011612,20.0]"), std::string::npos);
    // Narrowing the widened number gives the same float again, so the longer digits lose nothing.
    EXPECT_EQ(vx::from_json_value<FlowDoc>(value), d);
    // Set only now, so the text above covers the null viewport and this round trip covers a filled
    // one, through the indented form.
    d.viewport = Viewport{1, 2, 0.75f};
    EXPECT_EQ(vx::from_json_text<FlowDoc>(vx::to_json_text_pretty(d)), d);
}

TEST(FlowDocRecords, ExpandedSpecText) {
    // Empty lists are still written, so a reader finds all four keys.
    EXPECT_EQ(vx::to_json_text(ExpandedSpec{}), R"({"nodes":[],"edges":[],"inputs":[],"outputs":[]})");
    ExpandedSpec s;
    // The speed is a floating-point number and keeps its decimal point as 1.0; written as 1 it
    // would read back as an integer.
    s.nodes.push_back({"tts", "tts:tts.synthesize", {{"text", vx::Json("")}, {"speed", vx::Json(1.0)}}});
    s.nodes.push_back({"lip", "lipsync:lipsync.run", {}});
    s.edges.push_back({"tts", "audio", "lip", "audio"});
    // One outer port may feed several inner nodes: image goes to lip and, in the next row, to ref
    // on tts. Both rows are kept in the order added, not merged by port name.
    s.inputs.push_back({"image", "lip", "image"});
    s.inputs.push_back({"image", "tts", "ref"});
    s.outputs.push_back({"video", "lip", "video"});
    std::string want =
        R"({"nodes":[{"suffix":"tts","node_type":"tts:tts.synthesize","params":{"text":"","speed":1.0}},)"
        R"({"suffix":"lip","node_type":"lipsync:lipsync.run","params":{}}],)"
        R"("edges":[{"from":"tts","from_port":"audio","to":"lip","to_port":"audio"}],)"
        R"("inputs":[{"port":"image","suffix":"lip","node_port":"image"},{"port":"image","suffix":"tts","node_port":"ref"}],)"
        R"("outputs":[{"port":"video","suffix":"lip","node_port":"video"}]})";
    EXPECT_EQ(vx::to_json_text(s), want);
    // No 32-bit positions are written here, so text and value give the same string, unlike a flow
    // document.
    EXPECT_EQ(vx::json::write(vx::to_json_value(s)), want);
}

}  // namespace
}  // namespace vx::records
