// The argument readers and the job-object rules every node operation builds
// on: int_arg_or's readings, required and optional texts, the member order
// of job objects, and the floats a "number" schema asks for.
#include "vx/flow/workers/node_args.h"

#include <gtest/gtest.h>

#include <limits>

using namespace vx::app::flow;

namespace {

vx::Json parsed(std::string_view text) { return vx::json::parse(text).value(); }

// Texts and numbers follow different rules. A text counts only if all of it, once blanks (U+3000
// included) are trimmed, is a decimal integer that fits int64; otherwise the fallback 99 comes
// back, so one past the maximum gives 99. A JSON number is cut toward zero (-4.9 gives -4) and
// clamped to the int64 range, and NaN gives 0, not the fallback. Booleans, null and arrays take
// the fallback.
TEST(NodeArgs, IntArgReadsNumbersAndDecimalTexts) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
    struct Case {
        vx::Json value;
        int64_t want;
    } cases[] = {
        {" 42 ", 42},
        {"\u3000-7\t", -7},
        {"+8", 8},
        {"4.5", 99},
        {"+", 99},
        {"-", 99},
        {"", 99},
        {"1_000", 99},
        {"9223372036854775807", kMax},
        {"9223372036854775808", 99},
        {"-9223372036854775808", kMin},
        {4.9, 4},
        {-4.9, -4},
        {1e30, kMax},
        {-1e30, kMin},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {uint64_t{18446744073709551615u}, kMax},
        {int64_t{-3}, -3},
        {true, 99},
        {nullptr, 99},
        {vx::Json::array({1}), 99},
    };
    for (const auto& c : cases)
        EXPECT_EQ(int_arg_or({{"n", c.value}}, "n", 99), c.want) << c.value.dump();
    EXPECT_EQ(int_arg_or(vx::Json::object(), "n", 7), 7);
    // Arguments that are not an object count as having no members.
    EXPECT_EQ(int_arg_or(vx::Json::array(), "n", 7), 7);
}

// A blank text, a number and an absent member all give the same "missing" error.
TEST(NodeArgs, TextReaders) {
    const vx::Json args = {{"a", "  x "}, {"blank", " \t"}, {"n", 3}};
    EXPECT_EQ(required_text_arg(args, "a").value(), "  x ");
    EXPECT_EQ(required_text_arg(args, "blank").error(), "缺少必填输入「blank」");
    EXPECT_EQ(required_text_arg(args, "n").error(), "缺少必填输入「n」");
    EXPECT_EQ(required_text_arg(args, "gone").error(), "缺少必填输入「gone」");
    EXPECT_EQ(text_arg_or(args, "a", "d"), "  x ");
    EXPECT_EQ(text_arg_or(args, "n", "d"), "d");
    // Unlike the two readers above, this one trims what it returns, and a text that is blank after
    // trimming counts as not connected.
    EXPECT_EQ(connected_path_arg(args, "a"), "x");
    EXPECT_EQ(connected_path_arg(args, "blank"), std::nullopt);
    EXPECT_EQ(connected_path_arg(args, "n"), std::nullopt);
}

// A new member goes last, a replaced one keeps its place, a removed one is
// replaced by the last member, so a rename can move another member.
TEST(NodeArgs, MemberOrderOfJobs) {
    vx::Json job = parsed(R"({"a":1,"b":2,"c":3,"d":4})");
    set_member(job, "b", 20);
    set_member(job, "e", 5);
    EXPECT_EQ(vx::json::write(job), R"({"a":1,"b":20,"c":3,"d":4,"e":5})");
    // "e" is last, so it moves into the first place that "a" leaves.
    EXPECT_EQ(take_member(job, "a"), vx::Json(1));
    EXPECT_EQ(vx::json::write(job), R"({"e":5,"b":20,"c":3,"d":4})");
    // "d" is itself last here, so nothing else moves.
    EXPECT_EQ(take_member(job, "d"), vx::Json(4));
    EXPECT_EQ(vx::json::write(job), R"({"e":5,"b":20,"c":3})");
    // Taking "e" from the front pulls "c" there; the value 5 is then added at the end as "first".
    rename_member(job, "e", "first");
    EXPECT_EQ(vx::json::write(job), R"({"c":3,"b":20,"first":5})");
    // Renaming an absent member must not create "x".
    rename_member(job, "missing", "x");
    EXPECT_EQ(take_member(job, "missing"), std::nullopt);
    EXPECT_EQ(vx::json::write(job), R"({"c":3,"b":20,"first":5})");
}

// Compared as written text, because that is where 4 and 4.0 differ. Members the schema does not
// list, such as "extra", stay integers.
TEST(NodeArgs, SchemaNumbersBecomeFloats) {
    const vx::Json schema = parsed(R"({"type":"object","properties":{
        "guidance":{"type":"number"},"steps":{"type":"integer"},"scale":{"type":"number"},"name":{"type":"string"}}})");
    vx::Json job = parsed(R"({"guidance":4,"steps":20,"scale":1.5,"name":"x","extra":3})");
    schema_numbers_as_floats(job, schema);
    EXPECT_EQ(vx::json::write(job), R"({"guidance":4.0,"steps":20,"scale":1.5,"name":"x","extra":3})");
    vx::Json untouched = parsed(R"({"guidance":4})");
    schema_numbers_as_floats(untouched, vx::Json::object());
    EXPECT_EQ(vx::json::write(untouched), R"({"guidance":4})");
}

}  // namespace
