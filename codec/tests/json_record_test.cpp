// Tests of the record codec: one example record with every field kind written
// compact, pretty and as a value; a table of reading cases run from text and
// from a parsed value; the array form, enums, lists and maps of records,
// expectation texts, the key matcher and the table check. Size and Twice are
// compiled records, so both codec paths run the same cases.
#include "vx/record.h"
#include "vx/testing/test_home.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>

namespace demo {

// The three enums have three, two and one variants because the text for an unknown name changes
// with the count: "expected one of `cpu`, `gpu`, `cloud`", "expected `left` or `right`" and
// "expected `only`".
enum class Device { cpu, gpu, cloud };
// These names are what is written and what is accepted, letter case included: "GPU" is an unknown
// variant.
VX_ENUM(Device, {Device::cpu, "cpu"}, {Device::gpu, "gpu"}, {Device::cloud, "cloud"})
enum class Side { left, right };
VX_ENUM(Side, {Side::left, "left"}, {Side::right, "right"})
enum class Solo { only };
VX_ENUM(Solo, {Solo::only, "only"})

struct Size {
    uint32_t w = 0;
    uint32_t h = 0;
    // Sample holds a Size and a list of them, so its own defaulted comparison needs this one.
    bool operator==(const Size&) const = default;
};
// Neither field is marked defaulted, so both must be given although the members have initializers:
// {"w":1} fails with "missing field `h`".
VX_RECORD(Size, vx::field("w", &Size::w), vx::field("h", &Size::h))
VX_RECORD_EXTERN(Size)  // compiled, nested in the header-only Sample

// Every field kind.
struct Sample {
    std::string name;
    bool enabled = false;
    uint8_t u8 = 0;
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    int32_t i32 = 0;
    int64_t i64 = 0;
    float f32 = 0;
    double f64 = 0;
    // The two optionals differ in writing: an empty note is left out, an empty limit is written as
    // null.
    std::optional<std::string> note;
    std::optional<uint32_t> limit;
    std::vector<std::string> tags;
    std::array<float, 2> pair{};
    // Keeps its keys in insertion order, which the tests show with "z" placed ahead of "a".
    vx::OrderedMap<int64_t> counts;
    Size size;
    std::vector<Size> sizes;
    Device device = Device::cpu;
    Side side = Side::left;
    vx::Json extra;
    size_t bytes = 0;
    // The round-trip tests rest on this comparison. It covers f32 and f64 directly, so a record
    // holding NaN would not equal itself.
    bool operator==(const Sample&) const = default;
};
// The order of this table is the order in which keys are written. Only name must be present when
// reading: the other fields are defaulted or optional, which lets the failure cases below start
// from {"name":"x"} and add the one key under test.
VX_RECORD(Sample,
    vx::field("name", &Sample::name).alias("title"),
    vx::field("enabled", &Sample::enabled).defaulted(),
    vx::field("u8", &Sample::u8).defaulted(),
    vx::field("u16", &Sample::u16).defaulted(),
    vx::field("u32", &Sample::u32).defaulted(),
    vx::field("u64", &Sample::u64).defaulted(),
    vx::field("i32", &Sample::i32).defaulted(),
    vx::field("i64", &Sample::i64).defaulted(),
    vx::field("f32", &Sample::f32).defaulted(),
    vx::field("f64", &Sample::f64).defaulted(),
    vx::field("note", &Sample::note).omit_if_none(),
    vx::field("limit", &Sample::limit),
    vx::field("tags", &Sample::tags).defaulted(),
    vx::field("pair", &Sample::pair).defaulted(),
    vx::field("counts", &Sample::counts).defaulted(),
    vx::field("size", &Sample::size).defaulted(),
    vx::field("sizes", &Sample::sizes).defaulted(),
    vx::field("device", &Sample::device).defaulted(),
    vx::field("side", &Sample::side).defaulted(),
    vx::field("extra", &Sample::extra).defaulted(),
    vx::field("bytes", &Sample::bytes).usize().defaulted())

// Six fields, mixing the absent-on-reading rules.
struct Job {
    // The member initializers are what a Job built in code starts with. They differ on purpose
    // from the reading defaults in the table: steps is 0 here but 20 when the key is absent, and
    // strength is 0 here but 1.0, so a test can tell which of the two was applied.
    std::string id;
    Device device = Device::cpu;
    uint32_t steps = 0;
    std::optional<std::string> error;
    std::array<float, 2> scale{};
    double strength = 0;
    bool operator==(const Job&) const = default;
};
// In object form id, device and scale must be present, steps and strength fall back to the values
// given here, and an absent error reads as none. The order also defines the array form, where
// strength as the last, defaulted field may be left off the end.
VX_RECORD(Job,
    vx::field("id", &Job::id).alias("job_id"),
    vx::field("device", &Job::device),
    vx::field("steps", &Job::steps).defaulted(20),
    vx::field("error", &Job::error).omit_if_none(),
    vx::field("scale", &Job::scale),
    vx::field("strength", &Job::strength).defaulted(1.0))

struct Ping {
    // A single field, so that the length text has to use the singular "1 element".
    std::string id;
};
VX_RECORD(Ping, vx::field("id", &Ping::id))

struct Loose {
    std::optional<Solo> solo;
    uint32_t n = 4;
    std::optional<std::string> s = "preset";
};
// With no argument, defaulted() takes the member's initializer, so an absent n reads as 4. The
// field s is not marked, so its "preset" plays no part in reading and an absent key gives none.
VX_RECORD(Loose,
    vx::field("solo", &Loose::solo).defaulted(),
    vx::field("n", &Loose::n).defaulted(),
    vx::field("s", &Loose::s))

struct Twice {
    int32_t a = 0;
    int32_t b = 0;
};
// The alias of b repeats the key of a, which gives the table check at the end one clash to report.
VX_RECORD(Twice, vx::field("a", &Twice::a), vx::field("b", &Twice::b).alias("a"))
VX_RECORD_EXTERN(Twice)  // its table check goes through the compiled keys

VX_RECORD_INSTANTIATE(Size)
VX_RECORD_INSTANTIATE(Twice)

}  // namespace demo

namespace {

using demo::Job;
using demo::Sample;
using vx::Json;

// Fills the integers with the ends of their ranges, so a field handled with too narrow a type or
// the wrong sign would change the text. Both optionals are left empty, and the map gets "z" before
// "a", so a sorted output would be noticed.
Sample full_sample() {
    Sample s;
    s.name = "栖岚 \"one\"";
    s.enabled = true;
    s.u8 = 255;
    s.u16 = 65535;
    s.u32 = 4294967295u;
    s.u64 = 18446744073709551615ull;
    // Written as a subtraction because 2147483648 does not fit an int; a minus sign before it
    // would negate a wider type. The next line does the same for 64 bits.
    s.i32 = -2147483647 - 1;
    s.i64 = -9223372036854775807ll - 1;
    s.f32 = 0.1f;
    // Needs plain notation: the expected text has 0.00005, not an exponent.
    s.f64 = 0.00005;
    s.note = std::nullopt;
    s.limit = std::nullopt;
    s.tags = {"a", "b"};
    s.pair = {1.5f, 2.0f};
    s.counts.insert_or_assign("z", 1);
    s.counts.insert_or_assign("a", -2);
    s.size = {512, 768};
    s.sizes = {};
    s.device = demo::Device::gpu;
    s.side = demo::Side::right;
    // Built with the library's own parser, so the expected free-form content does not depend on
    // the reader under test.
    s.extra = Json::parse(R"({"k":[1,{"b":null}],"a":2.5})");
    s.bytes = 42;
    return s;
}

// The expected text goes from "f64" straight to "limit": the empty note has no key at all, while
// the empty limit appears as null. Whole-number floats such as 2.0 keep their fraction.
constexpr const char* kSampleText =
    R"({"name":"栖岚 \"one\"","enabled":true,"u8":255,"u16":65535,"u32":4294967295,)"
    R"("u64":18446744073709551615,"i32":-2147483648,"i64":-9223372036854775808,"f32":0.1,)"
    R"("f64":0.00005,"limit":null,"tags":["a","b"],"pair":[1.5,2.0],"counts":{"z":1,"a":-2},)"
    R"("size":{"w":512,"h":768},"sizes":[],"device":"gpu","side":"right",)"
    R"("extra":{"k":[1,{"b":null}],"a":2.5},"bytes":42})";

TEST(RecordWrite, EveryKindCompactValueAndPretty) {
    Sample s = full_sample();
    EXPECT_EQ(vx::to_json_text(s), kSampleText);

    // Through a parsed value the same keys in the same order; f32 shows its
    // exact widening there.
    std::string via_value = vx::json::write(vx::to_json_value(s));
    std::string expected = kSampleText;
    // The 9 characters replaced are exactly "f32":0.1 with its quotes. A value holds floats as
    // doubles, so the digits of the widened 0.1f appear, whereas the direct writer still knows the
    // field is 32 bits wide.
    expected.replace(expected.find("\"f32\":0.1"), 9, "\"f32\":0.10000000149011612");
    EXPECT_EQ(via_value, expected);

    // The second half turns the earlier states round: both optionals are set, so note gets its
    // key, and the list and the free-form object are empty, so they must stay on one line.
    s.note = "n";
    s.limit = 7;
    s.tags.clear();
    s.extra = Json::object();
    EXPECT_EQ(vx::to_json_text_pretty(s),
              "{\n"
              "  \"name\": \"栖岚 \\\"one\\\"\",\n"
              "  \"enabled\": true,\n"
              "  \"u8\": 255,\n"
              "  \"u16\": 65535,\n"
              "  \"u32\": 4294967295,\n"
              "  \"u64\": 18446744073709551615,\n"
              "  \"i32\": -2147483648,\n"
              "  \"i64\": -9223372036854775808,\n"
              "  \"f32\": 0.1,\n"
              "  \"f64\": 0.00005,\n"
              "  \"note\": \"n\",\n"
              "  \"limit\": 7,\n"
              "  \"tags\": [],\n"
              "  \"pair\": [\n"
              "    1.5,\n"
              "    2.0\n"
              "  ],\n"
              "  \"counts\": {\n"
              "    \"z\": 1,\n"
              "    \"a\": -2\n"
              "  },\n"
              "  \"size\": {\n"
              "    \"w\": 512,\n"
              "    \"h\": 768\n"
              "  },\n"
              "  \"sizes\": [],\n"
              "  \"device\": \"gpu\",\n"
              "  \"side\": \"right\",\n"
              "  \"extra\": {},\n"
              "  \"bytes\": 42\n"
              "}");
}

// A record can travel as compact text, as pretty text or as a value, and all three must give back
// an equal record. The absent note and the null limit both come back as none.
TEST(RecordRead, EveryKindRoundTripsFromTextAndValue) {
    Sample s = full_sample();
    auto from_text = vx::from_json_text<Sample>(vx::to_json_text(s));
    ASSERT_TRUE(from_text.has_value()) << from_text.error();
    EXPECT_EQ(*from_text, s);
    auto from_pretty = vx::from_json_text<Sample>(vx::to_json_text_pretty(s));
    ASSERT_TRUE(from_pretty.has_value()) << from_pretty.error();
    EXPECT_EQ(*from_pretty, s);
    // The widened f32 reads back as the same 32-bit value.
    auto from_value = vx::from_json_value<Sample>(vx::to_json_value(s));
    ASSERT_TRUE(from_value.has_value()) << from_value.error();
    EXPECT_EQ(*from_value, s);
    // The longest way round: record to value, value to text, text to value, value to record. The
    // f32 is spelled 0.10000000149011612 in between and has to narrow to 0.1f again.
    auto through_text = vx::from_json_value<Sample>(*vx::json::parse(vx::json::write(vx::to_json_value(s))));
    ASSERT_TRUE(through_text.has_value());
    EXPECT_EQ(through_text->f32, 0.1f);
}

TEST(RecordWrite, NonFiniteFloatsAreNullAndDoNotReadBack) {
    Sample s;
    s.name = "x";
    s.f64 = std::nan("");
    s.f32 = std::numeric_limits<float>::infinity();
    std::string text = vx::to_json_text(s);
    // The two keys are neighbours in the table, so one search covers both the infinity and the
    // NaN.
    EXPECT_NE(text.find("\"f32\":null,\"f64\":null"), std::string::npos) << text;
    EXPECT_TRUE(vx::to_json_value(s)["f64"].is_null());
    auto back = vx::from_json_text<Sample>(text);
    ASSERT_FALSE(back.has_value());
    // null is not accepted for a defaulted field; the default stands in for a missing key only.
    // f32 comes before f64, so it is the one reported, and column 85 is the last letter of its
    // null.
    EXPECT_EQ(back.error(), "invalid type: null, expected f32 at line 1 column 85");
    auto back_value = vx::from_json_value<Sample>(vx::to_json_value(s));
    // The value path gives the same text without a position, since a parsed value no longer knows
    // where it stood in the input.
    EXPECT_EQ(back_value.error(), "invalid type: null, expected f32");
}

// One row: input text; the outcome read from the text; the outcome read from
// the same text parsed into a value first. An outcome starting with "=" is a
// success whose record, written compact, follows ("~": contains what follows);
// kNoValue means the text does
// not parse into a value.
constexpr const char* kNoValue = "(does not parse)";
struct Case {
    const char* name;
    const char* input;
    // Both outcomes are spelled out per row because the two paths differ in more than the
    // position, for example on repeated keys and on enum shapes.
    const char* from_text;
    const char* from_value;
};

// Runs each row along both paths. Successes are compared through their compact text, so the record
// type needs no comparison operator; Loose, for one, has none.
template <class R>
void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        // Adds the row's name to any failure below; the lines reported would otherwise be the same
        // for all rows.
        SCOPED_TRACE(c.name);
        // An ASSERT returns from the function it stands in, here the lambda. A failed check
        // therefore ends that check alone, and the loop goes on with the other path and the later
        // rows.
        auto check = [&](const std::expected<R, std::string>& got, const std::string& want) {
            if (want.starts_with("=")) {
                ASSERT_TRUE(got.has_value()) << got.error();
                EXPECT_EQ(vx::to_json_text(*got), want.substr(1));
            } else if (want.starts_with("~")) {
                // Used where the whole record would be long: the text after "~" only has to occur
                // somewhere in the output.
                ASSERT_TRUE(got.has_value()) << got.error();
                EXPECT_NE(vx::to_json_text(*got).find(want.substr(1)), std::string::npos);
            } else {
                // If the read succeeds against expectation, the record that came out is printed to
                // help find the cause.
                ASSERT_FALSE(got.has_value()) << vx::to_json_text(*got);
                EXPECT_EQ(got.error(), want);
            }
        };
        check(vx::from_json_text<R>(c.input), c.from_text);
        auto parsed = vx::json::parse(c.input);
        // The conversion to std::string makes this compare characters; two plain pointers would be
        // compared by address.
        if (std::string(c.from_value) == kNoValue) {
            // The input must fail here as well, and with no value to read the second check is
            // skipped.
            EXPECT_FALSE(parsed.has_value());
            continue;
        }
        // Unlike a failure inside the lambda, this one leaves run_cases, so the remaining rows are
        // not run.
        ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
        check(vx::from_json_value<R>(*parsed), c.from_value);
    }
}

// The paths part where parsing has already changed the input. A key given twice is a duplicate in
// the text, but the value kept just the later one and reads as "b". A key and its alias are two
// different keys to the parser, so both paths report the duplicate. For [1,2,3] in a two-element
// array the text path stops at the comma after the second element, while the value path knows the
// full length and says 3.
TEST(RecordRead, JobCases) {
    // The outcome shared by the rows that give id, device and scale alone: steps and strength come
    // from the table's defaults, the empty error is left out, and the integers 1 and 2 are written
    // back as floats.
    const char* ok = R"(={"id":"a","device":"gpu","steps":20,"scale":[1.0,2.0],"strength":1.0})";
    // A missing field is noticed at the closing brace, so {"scale":[1,2]} reports column 15, its
    // full length, and names id as the first in table order. A wrong type is reported when it is
    // met, ahead of any missing field. In array form ["a","gpu"] passes over the defaulted steps
    // and stops at error, which has index 3, hence "invalid length 3": an optional without a
    // default may be absent from an object but not from an array.
    run_cases<Job>({
        {"object with defaults", R"({"id":"a","device":"gpu","scale":[1,2]})", ok, ok},
        {"alias for the key", R"({"job_id":"a","device":"gpu","scale":[1,2]})", ok, ok},
        {"unknown keys skipped whatever their value",
         R"({"x":{"y":[1,{"z":[]}],"w":"}"},"id":"a","device":"gpu","q":[[]],"scale":[1,2],"n":null})", ok, ok},
        {"enum as single-key map with null", R"({"id":"a","device":{"gpu":null},"scale":[1,2]})", ok, ok},
        {"float kind takes integers", R"({"id":"a","device":"gpu","scale":[1,2],"strength":3})",
         R"(={"id":"a","device":"gpu","steps":20,"scale":[1.0,2.0],"strength":3.0})",
         R"(={"id":"a","device":"gpu","steps":20,"scale":[1.0,2.0],"strength":3.0})"},
        {"optional present and null",
         R"({"id":"a","device":"gpu","scale":[1,2],"error":"boom","steps":3})",
         R"(={"id":"a","device":"gpu","steps":3,"error":"boom","scale":[1.0,2.0],"strength":1.0})",
         R"(={"id":"a","device":"gpu","steps":3,"error":"boom","scale":[1.0,2.0],"strength":1.0})"},
        {"optional null", R"({"id":"a","device":"gpu","scale":[1,2],"error":null})", ok, ok},
        {"wrong type before a missing field", R"({"steps":3.0})",
         "invalid type: floating point `3.0`, expected u32 at line 1 column 12",
         "invalid type: floating point `3.0`, expected u32"},
        {"missing field in declaration order", R"({"scale":[1,2]})",
         "missing field `id` at line 1 column 15", "missing field `id`"},
        {"key in other letter case is unknown", R"({"Id":"a","device":"gpu","scale":[1,2]})",
         "missing field `id` at line 1 column 39", "missing field `id`"},
        {"key given twice", R"({"id":"a","device":"gpu","id":"b","scale":[1,2]})",
         "duplicate field `id` at line 1 column 29",
         R"(={"id":"b","device":"gpu","steps":20,"scale":[1.0,2.0],"strength":1.0})"},
        {"key and its alias", R"({"job_id":"a","device":"gpu","id":"b"})",
         "duplicate field `id` at line 1 column 33", "duplicate field `id`"},
        {"integer out of range", R"({"id":"a","steps":-1})",
         "invalid value: integer `-1`, expected u32 at line 1 column 20",
         "invalid value: integer `-1`, expected u32"},
        {"integer above range", R"({"id":"a","steps":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 28",
         "invalid value: integer `4294967296`, expected u32"},
        {"null for a defaulted field", R"({"id":"a","steps":null})",
         "invalid type: null, expected u32 at line 1 column 22", "invalid type: null, expected u32"},
        {"string for a string kind only", R"({"id":5})",
         "invalid type: integer `5`, expected a string at line 1 column 7",
         "invalid type: integer `5`, expected a string"},
        {"unknown variant", R"({"id":"a","device":"GPU"})",
         "unknown variant `GPU`, expected one of `cpu`, `gpu`, `cloud` at line 1 column 24",
         "unknown variant `GPU`, expected one of `cpu`, `gpu`, `cloud`"},
        {"unknown variant in map form", R"({"id":"a","device":{"tpu":null}})",
         "unknown variant `tpu`, expected one of `cpu`, `gpu`, `cloud` at line 1 column 25",
         "unknown variant `tpu`, expected one of `cpu`, `gpu`, `cloud`"},
        {"enum given a number", R"({"id":"a","device":2})", "expected value at line 1 column 20",
         "invalid type: integer `2`, expected string or map"},
        {"enum given an empty map", R"({"id":"a","device":{}})", "expected value at line 1 column 21",
         "invalid value: map, expected map with a single key"},
        {"enum given two keys", R"({"id":"a","device":{"gpu":null,"cpu":null}})",
         "expected value at line 1 column 30", "invalid value: map, expected map with a single key"},
        {"enum variant with a value", R"({"id":"a","device":{"gpu":1}})",
         "invalid type: integer `1`, expected unit at line 1 column 27",
         "invalid type: integer `1`, expected unit"},
        {"fixed array too long", R"({"id":"a","device":"gpu","scale":[1,2,3]})",
         "trailing characters at line 1 column 39", "invalid length 3, expected fewer elements in array"},
        {"fixed array trailing comma", R"({"id":"a","device":"gpu","scale":[1,2,]})",
         "trailing comma at line 1 column 39", kNoValue},
        {"fixed array too short", R"({"id":"a","device":"gpu","scale":[1]})",
         "invalid length 1, expected an array of length 2 at line 1 column 36",
         "invalid length 1, expected an array of length 2"},
        {"fixed array given a string", R"({"id":"a","device":"gpu","scale":"x\n"})",
         "invalid type: string \"x\\n\", expected an array of length 2 at line 1 column 38",
         "invalid type: string \"x\\n\", expected an array of length 2"},
        {"not an object or array", "2", "invalid type: integer `2`, expected struct Job at line 1 column 1",
         "invalid type: integer `2`, expected struct Job"},
        {"a string for the record", R"("job")",
         "invalid type: string \"job\", expected struct Job at line 1 column 5",
         "invalid type: string \"job\", expected struct Job"},
        {"trailing characters", R"({"id":"a","device":"gpu","scale":[1,2]} x)",
         "trailing characters at line 1 column 41", kNoValue},
        {"truncated", R"({"id":"a","device":)", "EOF while parsing a value at line 1 column 19", kNoValue},
        {"position on later lines", "{\n  \"id\": \"a\",\n  \"steps\": 1.5\n}",
         "invalid type: floating point `1.5`, expected u32 at line 3 column 14",
         "invalid type: floating point `1.5`, expected u32"},
        // Array form.
        {"array form empty", "[]", "invalid length 0, expected struct Job with 6 elements at line 1 column 2",
         "invalid length 0, expected struct Job with 6 elements"},
        {"array form passes a default, stops at an optional", R"(["a","gpu"])",
         "invalid length 3, expected struct Job with 6 elements at line 1 column 11",
         "invalid length 3, expected struct Job with 6 elements"},
        {"array form missing last defaulted field", R"(["a","gpu",5,null,[1,2]])",
         R"(={"id":"a","device":"gpu","steps":5,"scale":[1.0,2.0],"strength":1.0})",
         R"(={"id":"a","device":"gpu","steps":5,"scale":[1.0,2.0],"strength":1.0})"},
        {"array form one element too many", R"(["a","gpu",5,null,[1,2],0.5,7])",
         "trailing characters at line 1 column 29", "invalid length 7, expected fewer elements in array"},
        {"array form trailing comma", R"(["a","gpu",5,null,[1,2],0.5,])", "trailing comma at line 1 column 29",
         kNoValue},
        {"array form wrong element", R"(["a","gpu",-5])",
         "invalid value: integer `-5`, expected u32 at line 1 column 13",
         "invalid value: integer `-5`, expected u32"},
    });
}

// The array form is stricter than the object form: for [] the defaulted solo and n are passed
// over, but s is merely optional, so reading stops at its index and reports length 2.
TEST(RecordRead, AllDefaultedRecord) {
    // Every field optional or defaulted: {} and [] read as none / defaults;
    // an optional with an initializer still reads absence as none.
    run_cases<demo::Loose>({
        {"empty object", "{}", R"(={"solo":null,"n":4,"s":null})", R"(={"solo":null,"n":4,"s":null})"},
        {"empty array", "[]", "invalid length 2, expected struct Loose with 3 elements at line 1 column 2",
         "invalid length 2, expected struct Loose with 3 elements"},
        {"one-name variant list", R"({"solo":"many"})", "unknown variant `many`, expected `only` at line 1 column 14",
         "unknown variant `many`, expected `only`"},
        {"optional enum", R"({"solo":"only","n":1})", R"(={"solo":"only","n":1,"s":null})",
         R"(={"solo":"only","n":1,"s":null})"},
    });
}

TEST(RecordRead, EnumListForms) {
    // Read from a value, so no position follows the text; the Device case below comes from text
    // and points at column 5, the closing quote.
    auto two = vx::from_json_value<demo::Side>(Json("up"));
    EXPECT_EQ(two.error(), "unknown variant `up`, expected `left` or `right`");
    auto three = vx::from_json_text<demo::Device>(R"("CPU")");
    EXPECT_EQ(three.error(), "unknown variant `CPU`, expected one of `cpu`, `gpu`, `cloud` at line 1 column 5");
    EXPECT_EQ(vx::enum_from_name<demo::Device>("cloud"), demo::Device::cloud);
    // The lookup by name is exact, as in reading, and an unknown name gives an empty result.
    EXPECT_FALSE(vx::enum_from_name<demo::Device>("Cloud").has_value());
    EXPECT_EQ(vx::enum_name(demo::Device::gpu), "gpu");
}

// Failures inside nested records carry no path, just the innermost message and the position: the
// second element of sizes ends at column 42, and that is where its missing `h` is reported. A
// wrong scalar is reported after it has been read, but a wrong container before its opening
// bracket is taken: for "tags":{} that is column 19, the colon. Floats are shown in the writer's
// notation, so 1e3 appears as 1000.0.
TEST(RecordRead, NestedRecordFailures) {
    run_cases<Sample>({
        {"nested record wrong type", R"({"name":"x","size":{"w":"1"}})",
         "invalid type: string \"1\", expected u32 at line 1 column 27",
         "invalid type: string \"1\", expected u32"},
        {"nested record missing field", R"({"name":"x","sizes":[{"w":1,"h":2},{"w":1}]})",
         "missing field `h` at line 1 column 42", "missing field `h`"},
        {"nested record given a number", R"({"name":"x","size":7})",
         "invalid type: integer `7`, expected struct Size at line 1 column 20",
         "invalid type: integer `7`, expected struct Size"},
        {"nested record in array form", R"({"name":"x","size":[3,4]})",
         R"(~"size":{"w":3,"h":4})", R"(~"size":{"w":3,"h":4})"},
        {"list given a map", R"({"name":"x","tags":{}})", "invalid type: map, expected a sequence at line 1 column 19",
         "invalid type: map, expected a sequence"},
        {"map given a list", R"({"name":"x","counts":[]})", "invalid type: sequence, expected a map at line 1 column 21",
         "invalid type: sequence, expected a map"},
        {"boolean kind", R"({"name":"x","enabled":1})", "invalid type: integer `1`, expected a boolean at line 1 column 23",
         "invalid type: integer `1`, expected a boolean"},
        {"u8 range", R"({"name":"x","u8":256})", "invalid value: integer `256`, expected u8 at line 1 column 20",
         "invalid value: integer `256`, expected u8"},
        {"i32 range", R"({"name":"x","i32":2147483648})",
         "invalid value: integer `2147483648`, expected i32 at line 1 column 28",
         "invalid value: integer `2147483648`, expected i32"},
        {"usize name", R"({"name":"x","bytes":1e3})",
         "invalid type: floating point `1000.0`, expected usize at line 1 column 23",
         "invalid type: floating point `1000.0`, expected usize"},
        {"list element failure", R"({"name":"x","tags":["a",true]})",
         "invalid type: boolean `true`, expected a string at line 1 column 28",
         "invalid type: boolean `true`, expected a string"},
        {"list trailing comma", R"({"name":"x","tags":["a",]})", "trailing comma at line 1 column 25", kNoValue},
    });
}

// Repeated keys are an error for the fields of a record, but maps and free-form values accept
// them: the later value replaces the earlier one and stays at the first position.
TEST(RecordRead, MapKeepsLaterValueAndFreeFormKeepsOrder) {
    auto s = vx::from_json_text<Sample>(R"({"name":"x","counts":{"b":1,"a":2,"b":3},"extra":{"z":1,"a":[],"z":2}})");
    ASSERT_TRUE(s.has_value()) << s.error();
    ASSERT_EQ(s->counts.size(), 2u);
    EXPECT_EQ(s->counts.begin()->first, "b");
    EXPECT_EQ(s->counts.begin()->second, 3);
    EXPECT_EQ(vx::json::write(s->extra), R"({"z":2,"a":[]})");
}

TEST(RecordRead, FreeFormFieldCountsTowardDepth) {
    std::string deep = R"({"name":"x","extra":)" + std::string(127, '[') + std::string(127, ']') + "}";
    auto r = vx::from_json_text<Sample>(deep);
    ASSERT_FALSE(r.has_value());
    // The record's own object is the first level, so the 127 brackets that pass on their own are
    // one too many here. The text before them takes 20 bytes, and 20 + 127 = 147.
    EXPECT_EQ(r.error(), "recursion limit exceeded at line 1 column 147");
    // A value under an unknown key is skipped but its nesting still counts: 17 bytes come before
    // the brackets, and the 127th of them is at column 144.
    std::string skipped = R"({"name":"x","zz":)" + std::string(200, '[') + std::string(200, ']') + "}";
    EXPECT_EQ(vx::from_json_text<Sample>(skipped).error(), "recursion limit exceeded at line 1 column 144");
}

TEST(RecordLists, ListAndMapOfRecords) {
    // Made in code and not read, so steps and strength keep the member initializers and are
    // written as 0 and 0.0, not as the reading defaults 20 and 1.0.
    std::vector<Job> jobs(2);
    jobs[0].id = "a";
    jobs[1].id = "b";
    jobs[1].error = "e";
    std::string text = vx::to_json_text(jobs);
    // Only the second record has the error key, as the empty one in the first is left out.
    EXPECT_EQ(text,
              R"([{"id":"a","device":"cpu","steps":0,"scale":[0.0,0.0],"strength":0.0},)"
              R"({"id":"b","device":"cpu","steps":0,"error":"e","scale":[0.0,0.0],"strength":0.0}])");
    auto back = vx::from_json_text<std::vector<Job>>(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, jobs);
    EXPECT_EQ(vx::from_json_value<std::vector<Job>>(vx::to_json_value(jobs)).value(), jobs);
    EXPECT_EQ(vx::to_json_text_pretty(std::vector<Job>{}), "[]");

    auto bad = vx::from_json_text<std::vector<Job>>(R"([{"id":"a","device":"cpu","scale":[0,0]},{"id":1}])");
    // The position counts from the start of the whole list, not of the failing record: the 1 in
    // the second element is byte 48.
    EXPECT_EQ(bad.error(), "invalid type: integer `1`, expected a string at line 1 column 48");
    EXPECT_EQ(vx::from_json_value<std::vector<Job>>(Json::object()).error(),
              "invalid type: map, expected a sequence");

    vx::OrderedMap<Job> by_id;
    // Inserted as "z" then "a", so the check on the start of the text below fails if the keys are
    // sorted.
    by_id["z"] = jobs[0];
    by_id["a"] = jobs[1];
    std::string map_text = vx::to_json_text(by_id);
    EXPECT_TRUE(map_text.starts_with(R"({"z":{"id":"a")")) << map_text;
    auto map_back = vx::from_json_text<vx::OrderedMap<Job>>(map_text);
    ASSERT_TRUE(map_back.has_value()) << map_back.error();
    EXPECT_EQ(*map_back, by_id);
    EXPECT_EQ(vx::from_json_value<vx::OrderedMap<Job>>(vx::to_json_value(by_id)).value(), by_id);
    // Column 0 means that nothing had been consumed: the wrong container is recognised before its
    // bracket is read.
    EXPECT_EQ(vx::from_json_text<vx::OrderedMap<Job>>("[]").error(),
              "invalid type: sequence, expected a map at line 1 column 0");
}

// Takes the document through a real file and the byte-vector entry point, with non-ASCII text and
// line breaks, then damages one byte to check that the position is still right.
TEST(RecordRead, BytesFromAFile) {
    vx::testing::TestHome home;
    auto path = home.data_home() / "job.json";
    // Opening an output file does not create its directories, so they have to exist first.
    std::filesystem::create_directories(path.parent_path());
    {
        // The inner scope destroys the stream, which flushes and closes the file before it is
        // opened again for reading. Binary mode keeps the newlines as they are on platforms that
        // would translate them.
        std::ofstream out(path, std::ios::binary);
        out << "{\n  \"id\": \"栖岚\",\n  \"device\": \"cloud\",\n  \"scale\": [0.5, 1]\n}\n";
    }
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration. The stream buffer iterators deliver raw bytes and do not skip whitespace.
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto job = vx::from_json_bytes<Job>(bytes);
    ASSERT_TRUE(job.has_value()) << job.error();
    EXPECT_EQ(job->id, "栖岚");
    EXPECT_EQ(job->device, demo::Device::cloud);
    EXPECT_EQ(job->scale[0], 0.5f);
    bytes.insert(bytes.begin() + 11, 0xFF);  // inside the "id" string
    EXPECT_EQ(vx::from_json_bytes<Job>(bytes).error(), "invalid unicode code point at line 2 column 10");
}

TEST(RecordTable, ExpectationTextsKeyMatcherAndChecks) {
    EXPECT_EQ(vx::record_expectation<Job>(), "struct Job");
    EXPECT_EQ(vx::record_length_expectation<Job>(), "struct Job with 6 elements");
    EXPECT_EQ(vx::record_length_expectation<demo::Ping>(), "struct Ping with 1 element");
    EXPECT_EQ(vx::from_json_text<demo::Ping>("[]").error(),
              "invalid length 0, expected struct Ping with 1 element at line 1 column 2");
    // The alias leads to the same index as the key itself. Indexes start at 0 in table order, so
    // scale, the fifth field, is 4.
    EXPECT_EQ(vx::record_field_index<Job>("job_id"), 0u);
    EXPECT_EQ(vx::record_field_index<Job>("scale"), 4u);
    EXPECT_FALSE(vx::record_field_index<Job>("Scale").has_value());
    // A key that is merely the beginning of a known one must not match, just as a change of letter
    // case must not.
    EXPECT_FALSE(vx::record_field_index<Job>("scal").has_value());
    EXPECT_TRUE(vx::record_table_problems<Job>().empty());
    EXPECT_TRUE(vx::record_table_problems<Sample>().empty());
    // The size is asserted first because the next line reads element 0.
    ASSERT_EQ(vx::record_table_problems<demo::Twice>().size(), 1u);
    // The report names the record and the shared key; the clash is between the key of one field
    // and the alias of another, so aliases take part in the check.
    EXPECT_EQ(vx::record_table_problems<demo::Twice>()[0], "Twice: key `a` used twice");
}

}  // namespace
