// The effect and track records' remaining reading rules (a table of inputs
// with what they read to or fail with) and their debug texts, the forms the
// export's part keys are made of.
#include "vx/records/spec_debug_text.h"

#include "value_reading_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vx::records {
namespace {

using testing::J;
using testing::value_failure;
using testing::with;

// The readers here work on a parsed value and not on text, so the messages carry no line or column
// and can be compared whole.
TEST(EffectRecords, FailureTexts) {
    struct Case {
        // A plain function pointer to value_failure for one record type; this is how a single
        // table covers many types. It returns "ok" when the input reads.
        std::string (*read)(std::string_view);
        const char* json;
        const char* error;
    } cases[] = {
        {value_failure<KfPt>, "{}", "missing field `t`"},
        {value_failure<TransitionSpec>, "{}", "missing field `type`"},
        {value_failure<KfPoint>, R"({"scale": null})", "invalid type: null, expected f64"},
        {value_failure<Kf>, R"({"from": 5})", "invalid type: integer `5`, expected struct KfPoint"},
        {value_failure<MaskJson>, R"({"type": null})", "invalid type: null, expected a string"},
        {value_failure<MaskJson>, R"({"invert": 1})", "invalid type: integer `1`, expected a boolean"},
        {value_failure<ColorSpec>, R"({"brightness": "0.2"})", "invalid type: string \"0.2\", expected f64"},
        {value_failure<CropSpec>, "[1, 2, 3, 4, 5]", "invalid length 5, expected fewer elements in array"},
        {value_failure<std::vector<TransitionSpec>>, R"({"type": "fade"})", "invalid type: map, expected a sequence"},
        {value_failure<AudioTrackSpec>, R"({"file": "a", "audioFx": {}})", "invalid type: map, expected a string"},
        {value_failure<SubSpec>, R"({"text": "t", "end": 1})", "missing field `start`"},
        {value_failure<SubSpec>, R"({"text": "t", "start": 0, "end": 1, "fontSize": 28.0})",
         "invalid type: floating point `28.0`, expected u32"},
        {value_failure<SubSpec>, R"({"text": "t", "start": 0, "end": 1, "fontSize": -1})",
         "invalid value: integer `-1`, expected u32"},
        {value_failure<SubSpec>, R"({"text": "t", "start": 0, "end": 1, "fontSize": 4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {value_failure<SubSpec>, R"({"text": "t", "start": 0, "end": 1, "fontSize": 28})", "ok"},
        {value_failure<TimelineClip>, R"({"fontSize": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {value_failure<TimelineClip>, R"({"fontSize": 28.0})", "invalid type: floating point `28.0`, expected u32"},
        {value_failure<TimelineClip>, R"({"mask": "circle"})", "invalid type: string \"circle\", expected struct MaskJson"},
        {value_failure<TimelineClip>, R"({"duration": "2.5"})", "invalid type: string \"2.5\", expected f64"},
        {value_failure<TimelineClip>, R"({"speed": 2, "text": ""})", "ok"},
        {value_failure<OverlaySpec>, R"({"file": "o", "start": 0, "end": 1, "blendMode": null})",
         "invalid type: null, expected a string"},
        {value_failure<OverlaySpec>, R"({"file": "o", "start": 0, "end": 1, "kf": {}})",
         "invalid type: map, expected a sequence"},
        {value_failure<ExportSettings>, R"({"w": 1080, "fps": 30})", "missing field `h`"},
        {value_failure<ExportSettings>, R"({"w": 1080, "h": 1920, "fps": 29.97})",
         "invalid type: floating point `29.97`, expected u32"},
        {value_failure<ExportSettings>, R"({"w": -1, "h": 1920, "fps": 30})", "invalid value: integer `-1`, expected u32"},
    };
    // The number rows mark the edges of u32: -1 and 4294967296 (2 to the power 32) are integers
    // out of range and give "invalid value", while 28.0 is refused as "invalid type" although it
    // is whole. Null is refused by plain fields such as scale, as it is no substitute for leaving
    // the key out.
    for (const auto& c : cases) EXPECT_EQ(c.read(c.json), c.error) << c.json;
}

// Reads inputs that are incomplete or odd but accepted, and compares the whole record, so a value
// landing in a neighbouring field is noticed.
TEST(EffectRecords, ReadValues) {
    // Parsing to a value has already settled the repeated key before the record is read, so there
    // is no duplicate error here as there is when run outcomes are read from text.
    auto pip = vx::from_json_value<Pip>(J(R"({"scale": null, "x": 1, "x": 2})"));  // the later key wins
    ASSERT_TRUE(pip.has_value());
    EXPECT_TRUE(*pip == with<Pip>([](auto& p) { p.x = 2.0; }));

    // A null side is an empty optional. The array for the other side may stop early: x and y are
    // given, and scale, rotate and opacity fall back to 0, so scale does not default to 1.
    auto kf = vx::from_json_value<Kf>(J(R"({"from": null, "to": [1, 2]})"));
    ASSERT_TRUE(kf.has_value());
    EXPECT_TRUE(*kf == (Kf{std::nullopt, KfPoint{1, 2, 0, 0, 0}}));

    // The unknown key is skipped with everything nested in it, and the value "Green" keeps its
    // capital letter.
    auto chroma = vx::from_json_value<ChromaSpec>(J(R"({"key": "Green", "later": {"deep": [1, {"x": null}]}})"));
    ASSERT_TRUE(chroma.has_value());
    EXPECT_TRUE(*chroma == with<ChromaSpec>([](auto& c) { c.key = "Green"; }));

    auto color = vx::from_json_value<ColorSpec>(J(R"({"lut": null, "brightness": 0.2})"));
    ASSERT_TRUE(color.has_value());
    EXPECT_TRUE(*color == with<ColorSpec>([](auto& c) { c.brightness = 0.2; }));

    // The JSON key for this field is "type". "maskType" is the member's name and counts as an
    // unknown key, so it is skipped and the field stays empty.
    auto mask = vx::from_json_value<MaskJson>(J(R"({"maskType": "circle"})"));
    ASSERT_TRUE(mask.has_value());
    EXPECT_EQ(mask->maskType, "");

    // t is the one required field, so an array of one element is enough and the rest take their
    // defaults.
    auto pt = vx::from_json_value<KfPt>(J("[1.5]"));
    ASSERT_TRUE(pt.has_value());
    EXPECT_TRUE(*pt == with<KfPt>([](auto& k) { k.t = 1.5; }));

    // A coverTime of 0 is a real choice of the first frame's time and must stay apart from null,
    // which reads as not set. Code that tests the number instead of the optional would mix them
    // up.
    for (auto [json, cover] : {std::pair{R"({"w": 2, "h": 2, "fps": 1, "coverTime": null})", std::optional<double>{}},
                               std::pair{R"({"w": 2, "h": 2, "fps": 1, "coverTime": 0})", std::optional<double>{0.0}}}) {
        auto s = vx::from_json_value<ExportSettings>(J(json));
        ASSERT_TRUE(s.has_value()) << json;
        EXPECT_EQ(s->coverTime, cover) << json;
    }
}

// These texts go into keys, so spacing, field order and number form all count: a changed character
// means a different key for the same settings.
TEST(EffectRecords, DebugTexts) {
    // A present optional is wrapped in Some( ) and an empty one prints as None; whole numbers keep
    // ".0".
    Kf kf{KfPoint{10, 0, 1.2, 0, 1}, std::nullopt};
    EXPECT_EQ(debug_text(kf),
              "Kf { from: Some(KfPoint { x: 10.0, y: 0.0, scale: 1.2, rotate: 0.0, opacity: 1.0 }), to: None }");
    // The printed names are in snake case and differ from the members: eqLow prints as eq_low.
    EXPECT_EQ(debug_text(with<AudioFxSpec>([](auto& a) { a.eqLow = 3; a.channels = "mono"; })),
              "AudioFxSpec { eq_low: 3.0, eq_mid: 0.0, eq_high: 0.0, denoise: 0.0, pitch: 0.0, channels: \"mono\" }");
    // feather is a plain number and prints bare, while y is optional and prints as Some(10.0), so
    // turning a field into an optional changes the text.
    EXPECT_EQ(debug_text(with<MaskSpec>([](auto& m) { m.maskType = "circle"; m.feather = 0.15; m.y = 10.0; })),
              "MaskSpec { mask_type: \"circle\", feather: 0.15, x: None, y: Some(10.0), w: None, h: None, invert: false }");
    // The empty braces make a point of zeros, scale and opacity included, which is what a keyframe
    // point holds when nothing is set.
    EXPECT_EQ(debug_text(std::vector<KfPointSpec>{{1, 0, 0, 1, 0, 1}, {}}),
              "[KfPointSpec { t: 1.0, x: 0.0, y: 0.0, scale: 1.0, rotate: 0.0, opacity: 1.0 }, "
              "KfPointSpec { t: 0.0, x: 0.0, y: 0.0, scale: 0.0, rotate: 0.0, opacity: 0.0 }]");
    EXPECT_EQ(debug_text(std::vector<KfPointSpec>{}), "[]");

    // Very large and very small numbers switch to an exponent: 1e16 and 1.5e-5 use it, while
    // 123456789012345.6 and 0.0001 are written out. Negative zero keeps its sign, so it gives
    // another text than 0.0 although the two compare equal.
    struct Num {
        double v;
        const char* text;
    } numbers[] = {{1, "1.0"}, {0.15, "0.15"}, {-12, "-12.0"}, {1e16, "1e16"}, {1.5e-5, "1.5e-5"},
                   {0.0001, "0.0001"}, {123456789012345.6, "123456789012345.6"}, {-0.0, "-0.0"},
                   {std::nan(""), "NaN"}, {std::numeric_limits<double>::infinity(), "inf"},
                   {-std::numeric_limits<double>::infinity(), "-inf"}};
    // NaN equals nothing, itself included, so the check compares texts and never the numbers.
    for (const auto& n : numbers) EXPECT_EQ(debug_detail::number(n.v), n.text) << n.text;
    EXPECT_EQ(debug_detail::text("a\"b\\c\t\r\n\x1b"), "\"a\\\"b\\\\c\\t\\r\\n\\u{1b}\"");
    // Characters outside ASCII that can be printed are kept as they are and not escaped.
    EXPECT_EQ(debug_text(with<ColorSpec>([](auto& c) { c.lut = "银.cube"; })),
              "ColorSpec { brightness: 0.0, contrast: 0.0, saturation: 0.0, temp: 0.0, lut: Some(\"银.cube\") }");
}

}  // namespace
}  // namespace vx::records
