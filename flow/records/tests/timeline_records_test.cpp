// Timeline clips, effect records and export settings as the editor and the
// agent tool send them: a table of accepted inputs with the record they give,
// a table of refused inputs with their texts, and the agent's clip lists.
#include "vx/records/timeline_records.h"
#include "vx/records/render_records.h"
#include "vx/records/reply_records.h"
#include "vx/records/transcript_records.h"

#include "value_reading_util.h"

#include <gtest/gtest.h>

#include <functional>

namespace vx::records {
namespace {

using testing::J;
using testing::value_failure;
using testing::with;

// Records with no required field read {} and [] as all defaults; every
// record names itself when given a string and has no key twice.
template <class T>
void expect_record_basics(bool all_default, std::string_view name) {
    // The helper runs once per record type with the same lines, so the trace is what tells which
    // record a failure belongs to.
    SCOPED_TRACE(std::string(name));
    // An empty list of problems means that the record's key table is sound. Comparing with an
    // empty vector prints the problems when there are some.
    EXPECT_EQ(vx::record_table_problems<T>(), std::vector<std::string>{});
    // The name is passed in as text, so a record whose table carries another record's name is
    // caught here.
    EXPECT_EQ(value_failure<T>(R"("x")"), "invalid type: string \"x\", expected struct " + std::string(name));
    // A record with a required field would refuse {} and [] with a missing field or a wrong
    // length, so the rest does not apply to it.
    if (!all_default) return;
    for (const char* empty : {"{}", "[]"}) {
        auto got = vx::from_json_value<T>(J(empty));
        ASSERT_TRUE(got.has_value()) << empty << ": " << got.error();
        // Compares with a value-initialised record, so the reader's defaults have to be the same
        // as the defaults of the type itself.
        EXPECT_TRUE(*got == T{}) << empty;
    }
}

TEST(TimelineRecords, RecordTablesAndEmptyForms) {
    // The flag says that no field is required. When a record gains a required field, its line has
    // to change to false.
    expect_record_basics<TimelineClip>(true, "TimelineClip");
    expect_record_basics<Kf>(true, "Kf");
    expect_record_basics<KfPoint>(true, "KfPoint");
    expect_record_basics<KfPointSpec>(true, "KfPointSpec");
    expect_record_basics<MaskJson>(true, "MaskJson");
    expect_record_basics<Pip>(true, "Pip");
    expect_record_basics<CropSpec>(true, "CropSpec");
    expect_record_basics<ColorSpec>(true, "ColorSpec");
    expect_record_basics<ChromaSpec>(true, "ChromaSpec");
    expect_record_basics<AudioFxSpec>(true, "AudioFxSpec");
    expect_record_basics<MaskSpec>(true, "MaskSpec");
    expect_record_basics<PipSpec>(true, "PipSpec");
    // From here on each record has at least one required field, so just its key table and its name
    // in the message are checked.
    expect_record_basics<TransitionSpec>(false, "TransitionSpec");
    expect_record_basics<ExportSettings>(false, "ExportSettings");
    expect_record_basics<AudioTrackSpec>(false, "AudioTrackSpec");
    expect_record_basics<SubSpec>(false, "SubSpec");
    expect_record_basics<OverlaySpec>(false, "OverlaySpec");
    expect_record_basics<KfPt>(false, "KfPt");
    expect_record_basics<RecentProject>(false, "RecentProject");
    expect_record_basics<TranscriptSegment>(false, "TranscriptSegment");
    // Written-only records: their keys are unique too.
    EXPECT_TRUE(vx::record_table_problems<TaskProgress>().empty());
    EXPECT_TRUE(vx::record_table_problems<MediaInfo>().empty());
    EXPECT_TRUE(vx::record_table_problems<TrainedVoiceInfo>().empty());
    EXPECT_TRUE(vx::record_table_problems<VoiceDatasetReply>().empty());
}

// Each row tells how the result differs from an empty clip, so a field that was set by mistake
// fails the comparison as well as one that was missed.
TEST(TimelineRecords, ClipsRead) {
    // Absent and empty are kept apart. "kf": {"from": null} gives a Kf with both sides empty,
    // while a clip without the key has no Kf; "kfPoints": [] gives a list with no points and not a
    // missing list. A null for an optional field such as start or transition counts as absent. In
    // the mask row "type" decides and "maskType" is skipped, so the result is circle.
    struct Case {
        const char* json;
        std::function<void(TimelineClip&)> expect;  // applied to an empty clip
    } cases[] = {
        {"{}", [](TimelineClip&) {}},
        {"[]", [](TimelineClip&) {}},
        {R"({"start": null, "duration": 2})", [](TimelineClip& c) { c.duration = 2; }},
        {R"({"fontSize": 24, "color": "#fff"})", [](TimelineClip& c) { c.fontSize = 24; c.color = "#fff"; }},
        {R"({"kf": {"from": {"x": 0.5}}})", [](TimelineClip& c) { c.kf = Kf{with<KfPoint>([](auto& p) { p.x = 0.5; }), std::nullopt}; }},
        {R"({"kf": {"from": null}})", [](TimelineClip& c) { c.kf = Kf{}; }},
        {R"({"kfPoints": []})", [](TimelineClip& c) { c.kfPoints.emplace(); }},
        {R"({"kfPoints": [{"t": 1.5}]})", [](TimelineClip& c) { c.kfPoints = std::vector<KfPointSpec>{with<KfPointSpec>([](auto& p) { p.t = 1.5; })}; }},
        {R"({"mask": {"x": null}})", [](TimelineClip& c) { c.mask = MaskJson{}; }},
        {R"({"mask": {"type": "circle", "maskType": "rect", "w": 3}})",
         [](TimelineClip& c) { c.mask = with<MaskJson>([](auto& m) { m.maskType = "circle"; m.w = 3.0; }); }},
        {R"({"transition": ["fade", 0.5]})", [](TimelineClip& c) { c.transition = TransitionSpec{"fade", 0.5}; }},
        {R"({"transition": null})", [](TimelineClip&) {}},
        {R"({"audioProc": {"pitch": 2}})", [](TimelineClip& c) { c.audioProc = with<AudioFxSpec>([](auto& a) { a.pitch = 2; }); }},
        {R"({"tone": {"lut": "a.cube"}, "chroma": {"key": "green"}, "pip": {}, "crop": {"l": 1}})",
         [](TimelineClip& c) {
             // Four nested records in one clip, each with at most one field given; what is not
             // given must stay at the nested record's own defaults.
             c.tone = with<ColorSpec>([](auto& s) { s.lut = "a.cube"; });
             c.chroma = with<ChromaSpec>([](auto& s) { s.key = "green"; });
             // An empty object still makes pip present, which is not the same as a clip without
             // pip.
             c.pip = Pip{};
             c.crop = with<CropSpec>([](auto& s) { s.l = 1.0; });
         }},
        // The front end sends whole clip objects; unknown and case-variant keys are skipped.
        {R"({"paramKf": {"a": [1, {"b": 2}]}, "VideoPath": "x.mp4", "id": "c1"})",
         [](TimelineClip& c) { c.id = "c1"; }},
        // The array form takes the fields in declaration order.
        {R"(["c1", "lbl", null, "v.mp4", null, null, 1.5, 4])",
         [](TimelineClip& c) {
             // The nulls at places 3, 5 and 6 are optional fields left empty. They have to be
             // there so that 1.5 lands in place 7, start, and 4 in place 8, duration. The array
             // stops there and the remaining fields keep their defaults.
             c.id = "c1";
             c.label = "lbl";
             c.videoPath = "v.mp4";
             c.start = 1.5;
             c.duration = 4;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto got = vx::from_json_value<TimelineClip>(J(c.json));
        ASSERT_TRUE(got.has_value()) << got.error();
        // A fresh clip for each row, so nothing carries over from the row before.
        TimelineClip want;
        c.expect(want);
        EXPECT_TRUE(*got == want);
    }
}

TEST(TimelineRecords, RefusedInputs) {
    // 45 fields (two texts, "duration" the 8th, the others optional), then one more.
    std::string clip45 = R"(["", "", null, null, null, null, null, 0)";
    // The text so far holds 8 elements. i runs from 8 to 44 and adds 37 nulls, which makes 45. A
    // new clip field means changing this bound and the length in the expected message.
    for (int i = 8; i < 45; ++i) clip45 += ", null";
    // Must be built before the closing bracket is added to clip45 in the next statement, or the
    // extra element would end up after the array's end.
    const std::string clip46 = clip45 + R"(, "extra"])";
    clip45 += "]";
    // Failures inside nested records are reported as the inner record states them, without naming
    // the clip field they sit in: a bad transition just says that duration is missing. The exact
    // 45 elements read and the 46th is refused, so a long array is an error where an unknown key
    // in an object is skipped.
    struct Case {
        std::string (*read)(std::string_view);
        std::string json;
        std::string error;
    } cases[] = {
        {value_failure<TimelineClip>, R"({"duration": null})", "invalid type: null, expected f64"},
        {value_failure<TimelineClip>, R"({"label": null})", "invalid type: null, expected a string"},
        {value_failure<TimelineClip>, R"({"fontSize": 24.5})", "invalid type: floating point `24.5`, expected u32"},
        {value_failure<TimelineClip>, R"({"fontSize": -2})", "invalid value: integer `-2`, expected u32"},
        {value_failure<TimelineClip>, R"({"kfPoints": {"t": 1}})", "invalid type: map, expected a sequence"},
        {value_failure<TimelineClip>, R"({"mask": {"invert": null}})", "invalid type: null, expected a boolean"},
        {value_failure<TimelineClip>, R"({"transition": {"type": "fade"}})", "missing field `duration`"},
        {value_failure<TimelineClip>, R"({"transition": ["fade"]})",
         "invalid length 1, expected struct TransitionSpec with 2 elements"},
        {value_failure<TimelineClip>, R"({"transition": []})",
         "invalid length 0, expected struct TransitionSpec with 2 elements"},
        {value_failure<TimelineClip>, R"({"tone": "warm"})", "invalid type: string \"warm\", expected struct ColorSpec"},
        {value_failure<TimelineClip>, R"({"kf": 1})", "invalid type: integer `1`, expected struct Kf"},
        {value_failure<TimelineClip>, R"({"ducking": "yes"})", "invalid type: string \"yes\", expected a boolean"},
        {value_failure<TimelineClip>, clip45, "ok"},
        {value_failure<TimelineClip>, clip46, "invalid length 46, expected fewer elements in array"},
        {value_failure<TimelineClip>, R"("clip")", "invalid type: string \"clip\", expected struct TimelineClip"},
        {value_failure<std::vector<TimelineClip>>, R"([{}, "a", {}])",
         "invalid type: string \"a\", expected struct TimelineClip"},
        {value_failure<std::vector<TimelineClip>>, "null", "invalid type: null, expected a sequence"},
        {value_failure<std::vector<KfPointSpec>>, "[true]", "invalid type: boolean `true`, expected struct KfPointSpec"},
        {value_failure<std::vector<TransitionSpec>>, R"([["fade", 1], {"duration": 1}])", "missing field `type`"},
        {value_failure<KfPoint>, R"({"scale": "1"})", "invalid type: string \"1\", expected f64"},
        {value_failure<ExportSettings>, R"({"w": 1080, "h": 1920})", "missing field `fps`"},
        {value_failure<ExportSettings>, R"({"w": 1080.0, "h": 1920, "fps": 30})",
         "invalid type: floating point `1080.0`, expected u32"},
        {value_failure<ExportSettings>, "[1080, 1920]", "invalid length 2, expected struct ExportSettings with 8 elements"},
        {value_failure<ExportSettings>, "null", "invalid type: null, expected struct ExportSettings"},
        {value_failure<ExportSettings>, R"({"w": 1, "h": 1, "fps": 1, "normalizeLoudness": null})",
         "invalid type: null, expected a boolean"},
    };
    // The two clip arrays are the longest inputs, and the trailing text prints them whole when
    // they fail.
    for (const auto& c : cases) EXPECT_EQ(c.read(c.json), c.error) << c.json;
}

// Width, height and fps are required and the other five have defaults, so a settings object from a
// caller that knows nothing of the later fields still reads.
TEST(TimelineRecords, ExportSettingsDefaults) {
    // The values after fps are the defaults for crf, abitrate, asr, normalizeLoudness and
    // coverTime, in that order. Changing one in the record changes how an export with short
    // settings turns out.
    const ExportSettings want{1080, 1920, 30, 20, "192k", 48000, false, std::nullopt};
    // Both forms must give the same record. The object also has a key the record does not know,
    // which is skipped; the array just stops after its three required elements.
    for (const char* json : {R"({"w": 1080, "h": 1920, "fps": 30, "hwAccel": "nvenc"})", "[1080, 1920, 30]"}) {
        auto got = vx::from_json_value<ExportSettings>(J(json));
        ASSERT_TRUE(got.has_value()) << json << ": " << got.error();
        EXPECT_TRUE(*got == want) << json;
    }
    // Each field differs from its default, so a key that is not picked up shows as the default
    // value. coverTime is written as the integer 0 and has to read as a set 0.0.
    auto full = vx::from_json_value<ExportSettings>(
        J(R"({"w": 720, "h": 1280, "fps": 24, "crf": 18, "abitrate": "128k", "asr": 44100,
             "normalizeLoudness": true, "coverTime": 0})"));
    ASSERT_TRUE(full.has_value()) << full.error();
    EXPECT_TRUE(*full == (ExportSettings{720, 1280, 24, 18, "128k", 44100, true, 0.0}));
}

// The agent's tool calls pass several clip lists under different keys, and each is read on its own
// by naming its key.
TEST(TimelineRecords, AgentClipListArguments) {
    // The message is taken from the shared constant, so rewording it does not break the table;
    // what is checked is the order: the key, this text, then the reason.
    const std::string unreadable(msg::kArgumentUnreadable);
    struct Case {
        const char* arguments;
        const char* key;
        // Missing lists read as zero clips: arguments that are null, or an array where an object
        // belongs, give 0 and no error. A key that is present but holds null or an object is
        // refused, since something was sent that is not a list.
        size_t clips;  // when it reads
        std::string error;
    } cases[] = {
        {R"({"clips": [{"id": "a"}, ["b"]]})", "clips", 2, ""},
        {R"({"clips": []})", "bgm_clips", 0, ""},
        {R"([{"bgm_clips": []}])", "bgm_clips", 0, ""},
        {"null", "clips", 0, ""},
        {R"({"bgm_clips": null})", "bgm_clips", 0, "bgm_clips" + unreadable + "invalid type: null, expected a sequence"},
        {R"({"subs_clips": [{"fontSize": 1.5}]})", "subs_clips", 0,
         "subs_clips" + unreadable + "invalid type: floating point `1.5`, expected u32"},
        {R"({"overlay_clips": {}})", "overlay_clips", 0, "overlay_clips" + unreadable + "invalid type: map, expected a sequence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        auto got = read_clip_list_argument(J(c.arguments), c.key);
        // An empty error string marks a row that has to read.
        if (c.error.empty()) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(got->size(), c.clips);
        } else {
            ASSERT_FALSE(got.has_value());
            // The reason names the bad value but not which clip held it, so the key at the front
            // is the one hint to the list concerned.
            EXPECT_EQ(got.error(), c.error);
        }
    }
    // The table checks just the number of clips, so the first row is read again here to look at
    // their contents.
    auto clips = read_clip_list_argument(J(R"({"clips": [{"id": "a"}, ["b"]]})"), "clips");
    ASSERT_TRUE(clips.has_value());
    EXPECT_EQ((*clips)[0].id, "a");
    // This clip came as the array ["b"], whose first place is the id, next to one sent as an
    // object; a list may mix the two forms.
    EXPECT_EQ((*clips)[1].id, "b");
}

}  // namespace
}  // namespace vx::records
