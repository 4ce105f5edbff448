// Tests of the JSON text reader and writer: reader failure texts and their
// positions, the value model (exact integers, repeated keys, depth), number
// notation, string escaping and U+FFFD, and the two layouts.
#include "vx/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using vx::Json;

// The input is a std::string because one row holds a zero byte in the middle: "[1,\0]" is built
// with an explicit length of 5, and a plain C string would end after the comma.
struct ParseFailure {
    std::string input;
    std::string text;
};

TEST(JsonReader, FailureTextsAndPositions) {
    const ParseFailure cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[\n1,\n]", "trailing comma at line 3 column 1"},
        {"[1] x", "trailing characters at line 1 column 5"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"x", "expected value at line 1 column 1"},
        {"[1,x]", "expected value at line 1 column 4"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"True", "expected value at line 1 column 1"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"01", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"+1", "expected value at line 1 column 1"},
        {".5", "expected value at line 1 column 1"},
        {"1e400", "number out of range at line 1 column 5"},
        {"-1e400", "number out of range at line 1 column 6"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12g4\"", "invalid escape at line 1 column 7"},
        {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xe4\xb8", "invalid unicode code point at line 1 column 2"},          // cut at the end
        {"\"\xe4\xb8\"", "invalid unicode code point at line 1 column 2"},        // cut by the quote
        {"\"\xe4\xb8\xad\xe4\x41\xad\"", "invalid unicode code point at line 1 column 5"},
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
        {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
        {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
        {std::string("[1,\0]", 5), "expected value at line 1 column 4"},
    };
    for (const auto& c : cases) {
        auto r = vx::json::parse(c.input);
        // error() has a meaning only when there is no value, so a row that parses by mistake ends
        // the test here instead of going on to the next line.
        ASSERT_FALSE(r.has_value()) << c.input;
        EXPECT_EQ(r.error().text(), c.text) << c.input;
    }
}

// The limit counts open containers, arrays and objects alike. 127 nested arrays pass; the 128th
// opening is refused, which the failure table pins to column 128 for a row of brackets.
TEST(JsonReader, DepthLimitAllows127Levels) {
    std::string deep = std::string(127, '[') + std::string(127, ']');
    EXPECT_TRUE(vx::json::parse(deep).has_value());
    std::string objects;
    for (int i = 0; i < 128; ++i) objects += "{\"a\":";
    auto r = vx::json::parse(objects + "1" + std::string(128, '}'));
    ASSERT_FALSE(r.has_value());
    // message is the bare reason, without the line and column that text() adds, so this check does
    // not depend on where the limit was met.
    EXPECT_EQ(r.error().message, "recursion limit exceeded");
}

// Integers that fit 64 bits keep every digit, and one step past either end turns the number into a
// double: 18446744073709551615 stays unsigned, 18446744073709551616 becomes a float, and so does
// -9223372036854775809.
TEST(JsonReader, NumbersAreExact) {
    auto v = vx::json::parse(
        "[18446744073709551615,-9223372036854775808,0,-1,18446744073709551616,-0,1e-400,1.5,"
        "-9223372036854775809]");
    ASSERT_TRUE(v.has_value());
    const Json& a = *v;
    EXPECT_TRUE(a[0].is_number_unsigned());
    EXPECT_EQ(a[0].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
    // In nlohmann is_number_integer is true for unsigned numbers as well, so the second half is
    // what shows that this one is held as signed.
    EXPECT_TRUE(a[1].is_number_integer() && !a[1].is_number_unsigned());
    EXPECT_EQ(a[1].get<int64_t>(), std::numeric_limits<int64_t>::min());
    EXPECT_TRUE(a[2].is_number_unsigned());
    EXPECT_EQ(a[3].get<int64_t>(), -1);
    EXPECT_TRUE(a[4].is_number_float());
    EXPECT_EQ(a[4].get<double>(), 18446744073709551616.0);
    EXPECT_TRUE(a[5].is_number_float());
    // -0.0 compares equal to 0.0, so the sign has to be read with signbit. "-0" is kept as a float
    // because an integer zero has no sign.
    EXPECT_TRUE(std::signbit(a[5].get<double>()));
    // 1e-400 is too small for a double and becomes zero, whereas the equally extreme 1e400 is an
    // error in the failure table.
    EXPECT_EQ(a[6].get<double>(), 0.0);
    EXPECT_TRUE(a[8].is_number_float());
    EXPECT_EQ(vx::json::write(a),
              "[18446744073709551615,-9223372036854775808,0,-1,1.8446744073709552e19,-0.0,0.0,1.5,"
              "-9.223372036854776e18]");
}

TEST(JsonReader, RepeatedKeyKeepsLaterValueAtFirstPosition) {
    auto v = vx::json::parse("{\"a\":1,\"b\":2,\"a\":{\"x\":[3]}}");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(vx::json::write(*v), "{\"a\":{\"x\":[3]},\"b\":2}");

    // Keys of one length whose first, middle and last bytes agree are still
    // told apart.
    auto alike = vx::json::parse(R"({"axcxe":1,"aycye":2,"axcxe":3})");
    ASSERT_TRUE(alike.has_value());
    // The two keys differ in their second and fourth bytes alone, x against y; taking them for one
    // key would leave a single entry.
    EXPECT_EQ(vx::json::write(*alike), R"({"axcxe":3,"aycye":2})");

    // Objects big enough to use the key index behave the same.
    std::string text = "{";
    // Each pair ends with a comma so that the repeated keys can be appended directly behind the
    // loop's output.
    for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += "\"k3\":\"late\",\"k99\":null}";
    auto big = vx::json::parse(text);
    ASSERT_TRUE(big.has_value());
    // 102 pairs are read, but the later k3 and k99 replace earlier ones, which leaves 100.
    EXPECT_EQ(big->size(), 100u);
    EXPECT_EQ(big->begin().key(), "k0");
    EXPECT_EQ((*big)["k3"], "late");
    EXPECT_EQ(std::next(big->begin(), 3).key(), "k3");
    EXPECT_TRUE((*big)["k99"].is_null());
}

// Containers are built on stacks the reader keeps between texts: a text that
// fails deep inside leaves nothing behind for the next one, and an escaped
// key keeps its text while its value holds escaped strings of its own.
TEST(JsonReader, FailedTextsLeaveNothingForTheNext) {
    const std::string good = R"({"a":[1,{"b":[2,3],"c\u0041":"x\ty"}],"d":{"e":[]}})";
    // All three texts break with containers still open: one ends before a value, one has a brace
    // where an array element is due, one lacks a comma between elements.
    for (const char* bad : {R"({"a":[1,{"b":[2,3],"c":)", R"([[[{"k":[1,2,}]]])", R"({"a":[{"b":{"c":[1 2]}}]})"})
        EXPECT_FALSE(vx::json::parse(bad).has_value()) << bad;
    auto v = vx::json::parse(good);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(vx::json::write(*v), R"({"a":[1,{"b":[2,3],"cA":"x\ty"}],"d":{"e":[]}})");
}

TEST(JsonReader, StringEscapesDecode) {
    auto v = vx::json::parse(R"(["\"\\\/\b\f\n\r\t", "\u00e9\u4e2d\ud83d\ude00", "栖岚：ok", "\u0000"])");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ((*v)[0], "\"\\/\b\f\n\r\t");
    EXPECT_EQ((*v)[1], "é中😀");
    EXPECT_EQ((*v)[2], "栖岚：ok");
    // Compared as a std::string of length 1, because a C string literal would end at the zero byte
    // and count as empty.
    EXPECT_EQ((*v)[3].get<std::string>(), std::string(1, '\0'));
}

TEST(JsonReader, SurroundingWhitespaceOnly) {
    auto v = vx::json::parse(" \t\r\n{\"a\" : [ 1 , 2 ] }\n ");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(vx::json::write(*v), "{\"a\":[1,2]}");
}

// The text serves twice: the writer must produce it, and for finite values the reader must turn it
// back into the same double.
struct FloatCase {
    double value;
    const char* text;
};

// Plain notation holds from 0.00001 up to below 1e16; 0.000001 and 1e16 already take an exponent.
// Plain whole numbers get ".0", so they read back as floats. The literal 9007199254740993 is 2^53
// + 1, which a double cannot hold, and is rounded to 9007199254740992 before the writer sees it.
TEST(JsonWriter, F64ShortestNotation) {
    const FloatCase cases[] = {
        {1.0, "1.0"},
        {0.5, "0.5"},
        {-2.5, "-2.5"},
        {123.456, "123.456"},
        {0.1 + 0.2, "0.30000000000000004"},
        {0.0001, "0.0001"},
        {0.00005, "0.00005"},
        {0.00001, "0.00001"},
        {0.0000123, "0.0000123"},
        {0.000001, "1e-6"},
        {1e-7, "1e-7"},
        {1.5e-7, "1.5e-7"},
        {1e15, "1000000000000000.0"},
        {1234567890123456.0, "1234567890123456.0"},
        {9007199254740993.0, "9007199254740992.0"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {12345678901234567890.0, "1.2345678901234567e19"},
        {1e21, "1e21"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {5e-324, "5e-324"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {std::nan(""), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vx::json::format_f64(c.value), c.text) << c.text;
        EXPECT_EQ(vx::json::write(Json(c.value)), c.text);
        // NaN and the infinities are written as null, which holds no number to compare with.
        if (std::isfinite(c.value)) {
            auto back = vx::json::parse(c.text);
            ASSERT_TRUE(back.has_value());
            EXPECT_EQ(back->get<double>(), c.value) << c.text;
        }
    }
}

// The bounds differ from the 64-bit ones: 1e-6f is still plain, and 1e13f already has an exponent.
// The digits are the fewest that identify the 32-bit value, so 0.1f gives 0.1 and not the longer
// digits of its widened double.
TEST(JsonWriter, F32ShortestNotation) {
    const std::pair<float, const char*> cases[] = {
        {0.1f, "0.1"},
        {1.0f, "1.0"},
        {16777216.0f, "16777216.0"},
        {1e12f, "1000000000000.0"},
        {1e13f, "1e13"},
        {1e-5f, "0.00001"},
        {1e-6f, "0.000001"},
        {1e-7f, "1e-7"},
        {3.4028235e38f, "3.4028235e38"},
        {-0.0f, "-0.0"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(vx::json::format_f32(v), text) << text;
}

// Quotes, backslashes and bytes below 0x20 are escaped, while 0x7f passes unchanged. Ill-formed
// UTF-8 becomes U+FFFD: one for a sequence that began well and was cut short, but one per byte
// where the second byte already rules the sequence out, so ED A0 80 gives three.
TEST(JsonWriter, StringsEscapeOnlyWhatJsonRequires) {
    // Literals such as "a\xff" "b" are split because a hex escape takes in all hex digits behind
    // it, and the b would become part of the number.
    const std::pair<std::string, std::string> cases[] = {
        {"plain 栖岚作坊 / é", "\"plain 栖岚作坊 / é\""},
        {"\"\\\b\f\n\r\t", "\"\\\"\\\\\\b\\f\\n\\r\\t\""},
        {std::string("\x01\x1f\x7f\0", 4), "\"\\u0001\\u001f\x7f\\u0000\""},
        {"a\xff" "b", "\"a\xEF\xBF\xBD" "b\""},                           // stray byte
        {"\xe4\xb8", "\"\xEF\xBF\xBD\""},                                 // cut 3-byte sequence
        {"\xf0\x9f\x98" "x", "\"\xEF\xBF\xBDx\""},                        // cut 4-byte sequence
        {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},     // encoded surrogate
        {"\xc0\xaf", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                     // overlong
        {"\xf4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // > U+10FFFF
        {"😀", "\"😀\""},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(vx::json::write(Json(in)), out);
        auto back = vx::json::parse(out);
        // It is enough that the output parses; a string with replaced bytes would not equal its
        // input.
        ASSERT_TRUE(back.has_value()) << out;
    }
}

TEST(JsonWriter, Layouts) {
    auto v = vx::json::parse(R"({"a":[],"b":{},"c":[1,{"d":null,"e":[true,false]}],"f":"x"})");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(vx::json::write(*v), R"({"a":[],"b":{},"c":[1,{"d":null,"e":[true,false]}],"f":"x"})");
    // Nesting adds two spaces per level, empty containers stay on one line, and no newline follows
    // the last brace.
    EXPECT_EQ(vx::json::write_pretty(*v),
              "{\n"
              "  \"a\": [],\n"
              "  \"b\": {},\n"
              "  \"c\": [\n"
              "    1,\n"
              "    {\n"
              "      \"d\": null,\n"
              "      \"e\": [\n"
              "        true,\n"
              "        false\n"
              "      ]\n"
              "    }\n"
              "  ],\n"
              "  \"f\": \"x\"\n"
              "}");
    EXPECT_EQ(vx::json::write_pretty(Json::array()), "[]");
    EXPECT_EQ(vx::json::write_pretty(Json(3)), "3");
}

TEST(JsonWriter, ValuesBuiltInCode) {
    Json v = Json::object();
    v["n"] = -5;                     // signed but stored by nlohmann as integer
    v["u"] = 5u;
    v["f"] = 2.0f;                   // widened to double
    v["nan"] = std::nan("");
    v["z"] = Json::binary({1, 2});  // cannot be written as JSON
    // Keys come out in the order they were assigned, and 2.0 keeps its fraction, so it stays a
    // float for a reader.
    EXPECT_EQ(vx::json::write(v), R"({"n":-5,"u":5,"f":2.0,"nan":null,"z":null})");
}

}  // namespace
