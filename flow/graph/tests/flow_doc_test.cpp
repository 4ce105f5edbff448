// Flow documents read from text and from parsed values (which must agree),
// written compact, pretty and as values: defaults, the one alias, required
// keys, pairs, nulls, trailing text, and round trips of loose layout entries.
#include "vx/graph/flow_doc.h"

#include "vx/json_messages.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vx::graph {
namespace {

// The smallest graph the cases embed. Its node gives only an id and a type, so enabled, retries
// and the rest come from the reader's defaults.
constexpr std::string_view kGraph = R"({"nodes":[{"id":"n1","type":"text:prompt"}],"edges":[]})";

// Splices raw JSON members in after the graph. The comma is added only when there are members, so
// "" still gives a well-formed object. Callers pass neither a leading comma nor outer braces; the
// doubled braces here are fmt escapes for single ones.
std::string doc_with(std::string_view members) {
    return fmt::format(R"({{"graph":{}{}{}}})", kGraph, members.empty() ? "" : ",", members);
}

// Reads with both readers; they must agree on success, on the document and
// on failing. The text reader's error is returned (it carries the position).
std::expected<FlowDoc, std::string> read_both(const std::string& text) {
    auto from_text = flow_doc_from_str(text);
    auto parsed = vx::json::parse(text);
    // Text that the generic parser refuses never reaches the value reader, so in that case the
    // text reader's outcome stands alone.
    if (parsed) {
        auto from_value = flow_doc_from_value(*parsed);
        // Only success or failure is compared. The two error texts may differ, and no caller sees
        // the value reader's message.
        EXPECT_EQ(from_text.has_value(), from_value.has_value()) << text;
        if (from_text && from_value) {
            EXPECT_EQ(*from_text, *from_value) << text;
        }
    }
    return from_text;
}

TEST(FlowDoc, GraphAloneReadsEmptyAndWritesAllEightKeys) {
    auto doc = read_both(doc_with(""));
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_TRUE(doc->positions.empty());
    EXPECT_TRUE(doc->groups.empty());
    EXPECT_FALSE(doc->viewport);
    // The whole text is compared, which pins the key order as well as the empty containers and the
    // null viewport that are written rather than left out.
    EXPECT_EQ(flow_doc_to_json(*doc),
              R"({"graph":{"nodes":[{"id":"n1","type":"text:prompt","params":{},"enabled":true,"retries":0,)"
              R"("timeout_ms":null}],"edges":[]},"positions":{},"sizes":{},"maskBases":{},"groups":[],)"
              R"("expandedFrom":{},"exposed":{},"viewport":null})");
}

TEST(FlowDoc, ReadersAcceptAndRefuseAlike) {
    struct Case {
        std::string members;
        std::string error;  // empty: reads
    };
    // The alias and the main spelling fill one field, so giving both is a duplicate even when the
    // second is empty. A null is fine for the viewport but not for lists or maps. A pair must hold
    // exactly two numbers: one fails on length, three on trailing characters. Unknown members,
    // such as "extra" or a group's "z", are skipped.
    const Case cases[] = {
        {R"("mask_bases":{"n1":"/a.png"})", ""},
        {R"("maskBases":{"n1":"/a.png"},"mask_bases":{})", "duplicate field `maskBases`"},
        {R"("viewport":null)", ""},
        {R"("viewport":{"x":0,"y":0})", "missing field `zoom`"},
        {R"("viewport":[1,2,3])", ""},
        {R"("groups":[{"id":"g","x":1,"y":2,"width":3,"height":4}])", ""},
        {R"("groups":[{"id":"g","title":"t","x":1,"y":2,"width":3}])", "missing field `height`"},
        {R"("groups":null)", "expected a sequence"},
        {R"("expandedFrom":{"n1":{"id":"c","key":"image:card"}})", ""},
        {R"("expandedFrom":{"n1":{"id":"c","key":"image:card","params":null}})", "expected a map"},
        {R"("expandedFrom":{"n1":{"key":"image:card"}})", "missing field `id`"},
        {R"("positions":{"n1":[10,20.5]})", ""},
        {R"("positions":{"n1":[10]})", "invalid length 1"},
        {R"("positions":{"n1":[10,20,30]})", "trailing characters"},
        {R"("positions":{"n1":[null,1]})", "invalid type: null"},
        {R"("sizes":{"n1":"wide"})", "expected an array of length 2"},
        {R"("exposed":{"n1":["seed",3]})", "expected a string"},
        {R"("positions":null)", "expected a map"},
        {R"("extra":{"deep":[1,{"x":null}]},"groups":[{"id":"g","x":1,"y":2,"width":3,"height":4,"z":9}])", ""},
    };
    for (const auto& c : cases) {
        auto doc = read_both(doc_with(c.members));
        if (c.error.empty()) {
            EXPECT_TRUE(doc) << c.members << ": " << doc.error();
        } else {
            // Has to stop the test here, because error() may only be called on a result that
            // failed.
            ASSERT_FALSE(doc) << c.members;
            // Matching a fragment leaves the rest of the message, such as the line and column,
            // free to change.
            EXPECT_NE(doc.error().find(c.error), std::string::npos) << c.members << ": " << doc.error();
        }
    }
}

// One document leaves out several optional members at once, and its positions name "n1" twice to
// check that both readers keep the same entry.
TEST(FlowDoc, DefaultsOfOptionalMembers) {
    auto doc = read_both(doc_with(R"("mask_bases":{"n1":"/a.png"},)"
                                  R"("groups":[{"id":"g","x":1,"y":2,"width":3,"height":4}],)"
                                  R"("expandedFrom":{"n1":{"id":"c","key":"image:card"}},)"
                                  R"("positions":{"n1":[1,2],"n1":[5,6]})"));
    ASSERT_TRUE(doc) << doc.error();
    // The lookup is tested before it is dereferenced, so a missing entry shows up as a failed
    // comparison with "" and not as a crash.
    EXPECT_EQ(doc->mask_bases.get("n1") ? *doc->mask_bases.get("n1") : "", "/a.png");
    EXPECT_EQ(doc->groups.at(0).title, "");
    const auto& ex = doc->expanded_from.begin()->second;
    EXPECT_TRUE(ex.params.empty());
    EXPECT_EQ(ex.x, 0);
    EXPECT_FALSE(ex.collapse_at);
    ASSERT_EQ(doc->positions.size(), 1u);  // the later entry of a repeated id wins
    EXPECT_EQ(doc->positions.begin()->second, (std::array<float, 2>{5, 6}));
    // The alias is accepted on input only; what was read as mask_bases is written back as
    // maskBases.
    EXPECT_NE(flow_doc_to_json(*doc).find(R"("maskBases":{"n1":"/a.png"})"), std::string::npos);
}

TEST(FlowDoc, DocumentLevelFaults) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {R"({"positions":{}})", "missing field `graph`"},
        {"[]", "invalid length 0, expected struct FlowDoc with 8 elements"},
        {"null", "invalid type: null, expected struct FlowDoc"},
        {doc_with("") + " x", "trailing characters at line 1 column"},
        {doc_with("").insert(1, "\n  \"graph\": {},"), "duplicate field `graph` at line 2"},
    };
    for (const auto& c : cases) {
        // Text only: a parsed value has already kept the later of two keys.
        auto doc = flow_doc_from_str(c.text);
        ASSERT_FALSE(doc) << c.text;
        EXPECT_NE(doc.error().find(c.error), std::string::npos) << c.text << ": " << doc.error();
    }
    // All four JSON whitespace characters are accepted before and after the document.
    EXPECT_TRUE(flow_doc_from_str(" \t\r\n" + doc_with("") + "\n  \r\t"));
    // An array holding just the graph is enough: the seven fields after it take their defaults,
    // giving the same document as the object form.
    auto short_array = flow_doc_from_str(fmt::format("[{}]", kGraph));
    ASSERT_TRUE(short_array) << short_array.error();
    EXPECT_EQ(*short_array, *flow_doc_from_str(doc_with("")));
}

// Fills every member beside the graph, so that a writer or reader that drops one breaks the round
// trip. The title has quotes and non-ASCII text to exercise escaping.
FlowDoc full_doc() {
    FlowDoc doc = *flow_doc_from_str(doc_with(""));
    doc.positions.insert_or_assign("n1", {120, 80});
    doc.positions.insert_or_assign("gone", {-3, 0.1f});  // no such node: kept
    doc.sizes.insert_or_assign("n1", {0, 240.5f});
    doc.mask_bases.insert_or_assign("m", "/pics/底图.png");
    doc.groups.push_back({"g1", "分组 \"一\"", 1, 2, 300, 200});
    // "steps" goes in before "a" on purpose of order: the round-trip test looks for them in that
    // sequence, which sorted keys would not give.
    doc.expanded_from.insert_or_assign(
        "card__gen", {"card", "image:card", {{"steps", vx::Json(20)}, {"a", vx::Json("b")}}, 5, 6, true});
    doc.exposed.insert_or_assign("n1", {"prompt", "seed"});
    doc.viewport = Viewport{10, -20, 1.5f};
    return doc;
}

TEST(FlowDoc, EveryWrittenFormReadsBackTheSameDocument) {
    const FlowDoc doc = full_doc();
    auto compact = flow_doc_from_str(flow_doc_to_json(doc));
    auto pretty = flow_doc_from_str(flow_doc_to_json_pretty(doc));
    auto value = flow_doc_from_value(flow_doc_to_value(doc));
    // All three are checked before the dereferences below, which need a successful read.
    ASSERT_TRUE(compact && pretty && value);
    EXPECT_EQ(*compact, doc);
    EXPECT_EQ(*pretty, doc);
    EXPECT_EQ(*value, doc);
    // Whole coordinates come back as numbers of the same value, and the
    // short 32-bit digits are what the text writers show.
    const std::string text = flow_doc_to_json(doc);
    // -3 gains a decimal point, and 0.1f is shown as 0.1 and not as its longer 64-bit expansion,
    // about 0.10000000149.
    EXPECT_NE(text.find(R"("gone":[-3.0,0.1])"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("params":{"steps":20,"a":"b"})"), std::string::npos) << text;
    // The value form widens to 64 bits.
    EXPECT_EQ(flow_doc_to_value(doc)["positions"]["gone"][1].get<double>(), static_cast<double>(0.1f));
}

TEST(FlowDoc, PrettyLayout) {
    FlowDoc doc = *flow_doc_from_str(doc_with(""));
    doc.positions.insert_or_assign("n1", {1, 2});
    const std::string text = flow_doc_to_json_pretty(doc);
    // Pairs are spread over lines like other arrays, while an empty map stays on one line as {}.
    EXPECT_NE(text.find("  \"positions\": {\n    \"n1\": [\n      1.0,\n      2.0\n    ]\n  },\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  \"sizes\": {},\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("\n  \"viewport\": null\n}"));

    // Inside an enclosing value the nesting continues from the writer's depth.
    vx::json::Writer w(true);
    // The level returned here ties the key and the closing call to this object, which must be
    // closed before the text is taken.
    auto level = w.begin_object();
    w.key(level, "doc");
    flow_doc_to_json_pretty(doc, w);
    w.end_object(level);
    // The generic writer gives the reference text. The coordinates 1 and 2 are exact in both 32
    // and 64 bits, so widening them in the value form changes no digits.
    EXPECT_EQ(w.take(), vx::json::write_pretty(vx::Json::object({{"doc", flow_doc_to_value(doc)}})));
}

// JSON has no spelling for infinity or NaN. Both become null, which a coordinate pair does not
// accept, so such a document can be written but not read back.
TEST(FlowDoc, NonFiniteCoordinatesAreWrittenAsNullAndRefusedOnRead) {
    FlowDoc doc = *flow_doc_from_str(doc_with(""));
    doc.positions.insert_or_assign("n1", {std::numeric_limits<float>::infinity(), std::nanf("")});
    const std::string text = flow_doc_to_json(doc);
    EXPECT_NE(text.find(R"("n1":[null,null])"), std::string::npos) << text;
    EXPECT_TRUE(flow_doc_to_value(doc)["positions"]["n1"][0].is_null());
    EXPECT_FALSE(flow_doc_from_str(text));
}

}  // namespace
}  // namespace vx::graph
