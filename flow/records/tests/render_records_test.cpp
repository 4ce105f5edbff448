// Final render tracks and the transcode mask and placement: the defaults a
// sparse input gets (compared with literal values, not the struct's own
// initialisers), and a table of refused inputs with their texts.
#include "vx/records/render_records.h"

#include "value_reading_util.h"

#include <gtest/gtest.h>

namespace vx::records {
namespace {

using testing::J;
using testing::value_failure;
using testing::with;

TEST(RenderRecords, SparseInputsTakeTheirDefaults) {
    // The two inputs have to give the same track. The object adds a null duration, which reads as
    // absent, and an unknown key, which is ignored; the array stops after the only required
    // element.
    for (const char* json : {R"({"file": "a.wav", "duration": null, "unknown": [1]})", R"(["a.wav"])"}) {
        SCOPED_TRACE(json);
        auto t = vx::from_json_value<AudioTrackSpec>(J(json));
        ASSERT_TRUE(t.has_value()) << t.error();
        EXPECT_EQ(t->file, "a.wav");
        EXPECT_EQ(t->delay, 0.0);
        EXPECT_EQ(t->volume, 1.0);
        EXPECT_EQ(t->fadeIn, 0.0);
        EXPECT_EQ(t->fadeOut, 0.0);
        EXPECT_EQ(t->volCurve, "");
        EXPECT_EQ(t->audioFx, "");
        EXPECT_TRUE(t->fx == AudioFxSpec{});
        EXPECT_EQ(t->duration, std::nullopt);
        EXPECT_FALSE(t->ducking);
        EXPECT_EQ(t->duckAmount, 0.7);
        EXPECT_EQ(t->duckThreshold, 0.05);
        EXPECT_EQ(t->duckAttack, 20.0);
        EXPECT_EQ(t->duckRelease, 300.0);
    }
    // The three required fields come first in the array form, so an array of just these is
    // complete and the rest take their defaults.
    for (const char* json : {R"({"text": "hi", "start": 1, "end": 2.5})", R"(["hi", 1, 2.5])"}) {
        SCOPED_TRACE(json);
        auto s = vx::from_json_value<SubSpec>(J(json));
        ASSERT_TRUE(s.has_value()) << s.error();
        EXPECT_EQ(s->text, "hi");
        EXPECT_EQ(s->start, 1.0);
        EXPECT_EQ(s->end, 2.5);
        EXPECT_EQ(s->fontSize, 0u);
        EXPECT_EQ(s->strokeWidth, 3.0);
        EXPECT_EQ(s->bgOpacity, 0.7);
        EXPECT_EQ(s->bgPad, 12.0);
        // These text fields default to empty, not to a concrete colour, font or position, so code
        // that uses them has to handle the empty string.
        for (const auto* text : {&s->color, &s->stroke, &s->fontFamily, &s->position, &s->animation, &s->bgColor})
            EXPECT_EQ(*text, "");
    }
    // The keyframe list mixes both record forms: [1.5] fills only the time, the first element, and
    // the object sets the time and x. A null x reads as absent.
    auto o = vx::from_json_value<OverlaySpec>(
        J(R"({"file": "o.png", "start": 0, "end": 3, "x": null, "kf": [[1.5], {"t": 2, "x": 0.5}],
             "chroma": {"key": "green"}, "crop": {}})"));
    ASSERT_TRUE(o.has_value()) << o.error();
    EXPECT_EQ(o->blendMode, "");
    EXPECT_EQ(o->x, std::nullopt);
    ASSERT_TRUE(o->kf.has_value());
    ASSERT_EQ(o->kf->size(), 2u);
    EXPECT_TRUE((*o->kf)[0] == with<KfPt>([](auto& k) { k.t = 1.5; }));
    EXPECT_TRUE((*o->kf)[1] == with<KfPt>([](auto& k) { k.t = 2; k.x = 0.5; }));
    EXPECT_TRUE(o->chroma == with<ChromaSpec>([](auto& s) { s.key = "green"; }));
    EXPECT_TRUE(o->crop == CropSpec{});

    // An empty keyframe list is kept as a present, empty list. It is not the same as a missing
    // key, so code that looks at the first keyframe needs to check the size as well as the
    // presence.
    auto empty_kf = vx::from_json_value<OverlaySpec>(J(R"({"file": "o.png", "start": 0, "end": 3, "kf": []})"));
    ASSERT_TRUE(empty_kf.has_value());
    ASSERT_TRUE(empty_kf->kf.has_value());
    EXPECT_TRUE(empty_kf->kf->empty());

    // The transcode mask skips "type" (the clip mask's key) and the clip mask "maskType".
    auto mask = vx::from_json_value<MaskSpec>(J(R"({"type": "circle", "feather": 4})"));
    ASSERT_TRUE(mask.has_value());
    // The circle leaves no trace in the result: the mask equals a default one with only the
    // feather changed.
    EXPECT_TRUE(*mask == with<MaskSpec>([](auto& m) { m.feather = 4; }));
    // No element of this record is required, so an empty array reads as all defaults. The same
    // input is refused for a track or a keyframe in the next test.
    auto pip = vx::from_json_value<PipSpec>(J("[]"));
    ASSERT_TRUE(pip.has_value());
    EXPECT_TRUE(*pip == PipSpec{});
}

TEST(RenderRecords, RefusedInputs) {
    // Each row holds a pointer to the reader for its type, so one table covers several records and
    // lists of them. A default stands in for an absent key only: a null volume, colour or fx is
    // refused, while the optional duration above took null. Whole numbers are strict too, so 1.0
    // is no u32. In a list, one bad element refuses the whole list, with that element's message
    // and no index. The "ok" row shows that an empty chroma array is accepted.
    struct Case {
        std::string (*read)(std::string_view);
        const char* json;
        const char* error;
    } cases[] = {
        {value_failure<AudioTrackSpec>, R"({"volume": 1})", "missing field `file`"},
        {value_failure<AudioTrackSpec>, R"({"file": "a", "fx": null})", "invalid type: null, expected struct AudioFxSpec"},
        {value_failure<AudioTrackSpec>, R"({"file": "a", "volume": null})", "invalid type: null, expected f64"},
        {value_failure<AudioTrackSpec>, "[]", "invalid length 0, expected struct AudioTrackSpec with 14 elements"},
        {value_failure<SubSpec>, R"({"text": "t", "start": 0})", "missing field `end`"},
        {value_failure<SubSpec>, R"(["t", 0])", "invalid length 2, expected struct SubSpec with 13 elements"},
        {value_failure<SubSpec>, R"({"text": "t", "start": 0, "end": 1, "color": null})",
         "invalid type: null, expected a string"},
        {value_failure<SubSpec>, R"({"text": "t", "start": 0, "end": 1, "fontSize": 1.0})",
         "invalid type: floating point `1.0`, expected u32"},
        {value_failure<OverlaySpec>, R"({"file": "o", "start": 0, "end": 1, "kf": [{"x": 1}]})", "missing field `t`"},
        {value_failure<OverlaySpec>, R"(["o", 0])", "invalid length 2, expected struct OverlaySpec with 13 elements"},
        {value_failure<OverlaySpec>, R"({"file": "o", "start": 0, "end": 1, "kf": [7]})",
         "invalid type: integer `7`, expected struct KfPt"},
        {value_failure<OverlaySpec>, R"({"file": "o", "start": 0, "end": 1, "chroma": []})", "ok"},
        {value_failure<KfPt>, "[]", "invalid length 0, expected struct KfPt with 6 elements"},
        {value_failure<MaskSpec>, R"({"invert": 1})", "invalid type: integer `1`, expected a boolean"},
        {value_failure<std::vector<AudioTrackSpec>>, "{}", "invalid type: map, expected a sequence"},
        {value_failure<std::vector<AudioTrackSpec>>, R"([{"file": "a"}, 5])", "invalid type: integer `5`, expected struct AudioTrackSpec"},
        {value_failure<std::vector<SubSpec>>, R"(["x"])", "invalid type: string \"x\", expected struct SubSpec"},
        {value_failure<std::vector<OverlaySpec>>, "[null]", "invalid type: null, expected struct OverlaySpec"},
    };
    // The input is printed on a mismatch, since several rows share the same reader.
    for (const auto& c : cases) EXPECT_EQ(c.read(c.json), c.error) << c.json;
}

}  // namespace
}  // namespace vx::records
