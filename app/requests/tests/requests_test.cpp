// The request records of the commands: for each record a table of inputs in
// object and array form, with the record they give or the failure text the
// front end sees. Every input is also read from text, which must agree.
#include "vx/requests/all.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Expected records name only the fields a case is about; the others keep
// their declared defaults, which is what -Wmissing-field-initializers flags.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vx::app {
namespace {

// One input: the record it gives, or the failure text. A '*' in `err` stands
// for any run of characters (the rendering of a floating-point number).
template <class T>
struct Case {
    // A view, so the text it points at has to outlive the row: string literals do, and texts built
    // at run time must sit in a named container while check runs.
    std::string_view json;
    // Chooses the branch in check. A record means both readers must succeed and give exactly it;
    // an empty optional means both must fail.
    std::optional<T> want;
    // Read only when want is empty. Rows that expect a record leave it out, and a text set beside
    // a record would go unnoticed.
    std::string_view err = {};
};

// Compares the whole text when the pattern has no star. Otherwise it cuts at the first star, so
// "floating point `*`, expected u32" needs "floating point `" in front and "`, expected u32"
// behind, with anything between, even nothing. A second star would be an ordinary character of the
// tail.
bool matches(std::string_view text, std::string_view pattern) {
    size_t star = pattern.find('*');
    if (star == std::string_view::npos) return text == pattern;
    std::string_view head = pattern.substr(0, star), tail = pattern.substr(star + 1);
    // The length test keeps head and tail from sharing characters. With the pattern "ab*b" the
    // text "ab" starts with "ab" and ends with "b", yet 2 is less than 2 + 1, so it is refused.
    return text.size() >= head.size() + tail.size() && text.starts_with(head) && text.ends_with(tail);
}

// Runs one table through two routes: the request's own reader on a parsed value, and the record
// codec straight on the text. T has to be named by the caller, because the braced rows give the
// compiler nothing to deduce it from; Decode is deduced. The return type stays void because the
// ASSERT macros return from the function they stand in.
template <class T, class Decode>
void check(Decode decode, const std::vector<Case<T>>& cases) {
    // A failed ASSERT leaves this function, so the rows after it are not tried, while the calling
    // test goes on with its next statement. A failed EXPECT lets the loop continue.
    for (const auto& c : cases) {
        // Puts the input into the message of any failure below; without it a failure would show a
        // line of this helper and not the row that caused it.
        SCOPED_TRACE(std::string(c.json));
        // The fixture has to be valid JSON, since the failure rows are about the record's shape
        // and not about syntax. A typing slip in a row is thereby reported as a broken fixture and
        // not taken for a refused record.
        auto parsed = vx::json::parse(c.json);
        ASSERT_TRUE(parsed.has_value()) << "fixture is not JSON";
        auto got = decode(*parsed);
        // Both results are taken before the branch, so success and failure rows alike test that
        // the two routes agree.
        auto from_text = vx::from_json_text<T>(c.json);
        if (c.want) {
            // Has to be an ASSERT: the lines below dereference the result, which is not allowed
            // when it holds an error.
            ASSERT_TRUE(got.has_value()) << got.error();
            // Comparing the written forms first makes a mismatch readable, since the message shows
            // both JSON texts and so the field that differs. The next line then compares the
            // records themselves.
            EXPECT_EQ(vx::to_json_text(*got), vx::to_json_text(*c.want));
            EXPECT_TRUE(*got == *c.want);
            ASSERT_TRUE(from_text.has_value()) << from_text.error();
            EXPECT_TRUE(*from_text == *c.want);
        } else {
            // The streamed text is built only when the assertion fails, and in that case the
            // result does hold a record, so the dereference is valid.
            ASSERT_FALSE(got.has_value()) << "decoded: " << vx::to_json_text(*got);
            // A pattern match and not plain equality, because a row may leave the spelling of a
            // floating-point number open with a star.
            EXPECT_TRUE(matches(got.error(), c.err)) << got.error() << "\n  wanted: " << c.err;
            ASSERT_FALSE(from_text.has_value());
            // Text read token by token stops at a surplus element as trailing
            // characters; every other failure is the value's plus the position.
            if (!got.error().ends_with("expected fewer elements in array")) {
                // The prefix is the actual error of the value route and not c.err, which may
                // contain a star. For a null given to a string field, the text route must say
                // "invalid type: null, expected a string at line " and then a position that is not
                // checked.
                EXPECT_TRUE(from_text.error().starts_with(got.error() + " at line "))
                    << from_text.error();
            }
        }
    }
}

// Turns a record into the optional that Case wants. Call sites pass a braced temporary, which is
// taken by value and moved into the result.
template <class T>
std::optional<T> ok(T v) {
    return v;
}
// An empty optional of the right type, so a failure row reads as input, fails, text and lines up
// with the ok rows.
template <class T>
constexpr std::optional<T> fails = std::nullopt;

// Asks the codec for the problems it finds in each listed field table and wants none. The list is
// kept by hand, so a new record is covered only once it is added here.
TEST(RequestTables, NoKeyIsUsedTwice) {
    std::vector<std::vector<std::string>> all = {
        vx::record_table_problems<Cosyvoice3Request>(), vx::record_table_problems<Cosyvoice3BatchRequest>(),
        vx::record_table_problems<LivePortraitRequest>(), vx::record_table_problems<IndexttsTrainRequest>(),
        vx::record_table_problems<Ltx2Request>(), vx::record_table_problems<SaveComponentRequest>(),
        vx::record_table_problems<OptimizeRequest>(), vx::record_table_problems<PromptSlots>(),
        vx::record_table_problems<RenderRequest>(), vx::record_table_problems<CreateProjectRequest>(),
        vx::record_table_problems<UpdateProjectRequest>(), vx::record_table_problems<ProjectAssetInput>(),
        vx::record_table_problems<SaveAssetsRequest>(), vx::record_table_problems<LipSyncRequest>(),
        vx::record_table_problems<T2IRequest>(), vx::record_table_problems<I2IRequest>(),
        vx::record_table_problems<PortraitRequest>(), vx::record_table_problems<LegacyT2IRequest>(),
        vx::record_table_problems<TTSRequest>(), vx::record_table_problems<IndexttsRequest>(),
        vx::record_table_problems<MuseTalkRequest>(), vx::record_table_problems<AppSettings>(),
        vx::record_table_problems<VoiceTrainRequest>(), vx::record_table_problems<LoraTrainRequest>(),
        vx::record_table_problems<ExtractFramesRequest>(), vx::record_table_problems<VoiceLibrarySaveRequest>(),
        vx::record_table_problems<VoiceDatasetRequest>(), vx::record_table_problems<VoiceDatasetSaveRequest>(),
        vx::record_table_problems<VoiceDatasetSaveSegment>(), vx::record_table_problems<VoiceDatasetApplyRequest>(),
        vx::record_table_problems<VoiceDatasetApplySegment>(),
    };
    // The front element is touched only when the expectation fails, which is exactly when the list
    // has one.
    for (const auto& p : all) EXPECT_TRUE(p.empty()) << p.front();
}

// --- speech, portrait and voice-training records ---

TEST(SpeechPortraitTrainingRequests, Cosyvoice3) {
    using R = Cosyvoice3Request;
    // Unknown keys such as "speed" are skipped and key names are case-sensitive, so "Text" leaves
    // `text` missing. Null is accepted for reference_audio but not for prompt_text, although both
    // may be left out. The count in a length failure is the number of declared fields, 4, not the
    // smallest accepted length, which is 1.
    check<R>(cosyvoice3_request_from_value, {
        {R"({"text":"hi"})", ok(R{.text = "hi"})},
        {R"({"text":"hi","reference_audio":null,"speed":"fast","out_path":"/o.wav"})",
         ok(R{.text = "hi", .out_path = "/o.wav"})},
        {R"({"text":"hi","prompt_text":null})", fails<R>, "invalid type: null, expected a string"},
        {R"({"Text":"hi"})", fails<R>, "missing field `text`"},
        {R"(["hi"])", ok(R{.text = "hi"})},
        {R"(["hi","p","/r.wav","/o.wav"])", ok(R{"hi", "p", "/r.wav", "/o.wav"})},
        {R"([])", fails<R>, "invalid length 0, expected struct Cosyvoice3Request with 4 elements"},
        {R"(["hi","p",null,null,1])", fails<R>, "invalid length 5, expected fewer elements in array"},
        {R"("hi")", fails<R>, R"(invalid type: string "hi", expected struct Cosyvoice3Request)"},
        {R"(null)", fails<R>, "invalid type: null, expected struct Cosyvoice3Request"},
    });
}

TEST(SpeechPortraitTrainingRequests, Cosyvoice3Batch) {
    using R = Cosyvoice3BatchRequest;
    // An empty list is a valid batch; refusing it is not the reader's task. An absent list and a
    // null one fail differently: "missing field" for the first, "invalid type" for the second. A
    // wrong element fails the whole request, and the text does not say which element it was.
    check<R>(cosyvoice3_batch_request_from_value, {
        {R"({"texts":[]})", ok(R{})},
        {R"({"texts":["a","b"],"reference_audio":null})", ok(R{.texts = {"a", "b"}})},
        {R"({"texts":"a"})", fails<R>, R"(invalid type: string "a", expected a sequence)"},
        {R"({"texts":null})", fails<R>, "invalid type: null, expected a sequence"},
        {R"({"texts":["a",3]})", fails<R>, "invalid type: integer `3`, expected a string"},
        {R"({"prompt_text":"p"})", fails<R>, "missing field `texts`"},
        {R"([["a"],"p","/r.wav"])", ok(R{{"a"}, "p", "/r.wav"})},
        {R"([])", fails<R>, "invalid length 0, expected struct Cosyvoice3BatchRequest with 3 elements"},
        {R"(true)", fails<R>, "invalid type: boolean `true`, expected struct Cosyvoice3BatchRequest"},
    });
}

TEST(SpeechPortraitTrainingRequests, LivePortrait) {
    using R = LivePortraitRequest;
    // The numeric rows mark out u32: 4294967295 is the largest value and passes, -1 is an integer
    // out of range and so an "invalid value", while 25.0 is another kind of number and so an
    // "invalid type", although it is whole. Both numbers default to 0, and null does not stand for
    // that default.
    check<R>(live_portrait_request_from_value, {
        {R"({"sourcePath":"s","drivingPath":"d"})", ok(R{"s", "d", {}, 0, 0})},
        {R"({"sourcePath":"s","drivingPath":"d","outPath":"o","fps":25,"maxFrames":4294967295})",
         ok(R{"s", "d", "o", 25, 4294967295u})},
        {R"({"sourcePath":"s","drivingPath":"d","fps":null})", fails<R>, "invalid type: null, expected u32"},
        {R"({"sourcePath":"s","drivingPath":"d","fps":-1})", fails<R>, "invalid value: integer `-1`, expected u32"},
        {R"({"sourcePath":"s","drivingPath":"d","fps":25.0})", fails<R>, "invalid type: floating point `*`, expected u32"},
        {R"({"sourcePath":"s"})", fails<R>, "missing field `drivingPath`"},
        {R"({"source_path":"s","drivingPath":"d"})", fails<R>, "missing field `sourcePath`"},
        {R"(["s"])", fails<R>, "invalid length 1, expected struct LivePortraitRequest with 5 elements"},
        {R"(["s","d"])", ok(R{"s", "d", {}, 0, 0})},
    });
}

TEST(SpeechPortraitTrainingRequests, IndexttsTrain) {
    using R = IndexttsTrainRequest;
    // Names the two required fields and takes the rest from the struct, so the rows below test
    // that decoding leaves those defaults alone.
    const R defaults{.name = "v", .data_dir = "d"};
    // Pins the defaults and the written form together. Keys follow the order of the field table,
    // the small rate is written out as 0.00005 without an exponent, and a whole double keeps its
    // fraction, as in 32.0.
    EXPECT_EQ(vx::to_json_text(defaults),
              R"({"name":"v","data_dir":"d","epochs":15,"lr":0.00005,"lora_r":16,"lora_alpha":32.0,)"
              R"("text_weight":0.1,"val_ratio":0.1,"seed":42})");
    // A double field takes the JSON integer 1, whereas an integer field does not take 1.0.
    R lr1 = defaults;
    lr1.lr = 1.0;
    // The largest u64. A detour through double would round it to 18446744073709551616, so this row
    // shows that integers are kept exact.
    R max_seed = defaults;
    max_seed.seed = 18446744073709551615ull;
    // Two elements are enough in the array form because the seven fields after data_dir have
    // defaults. Those defaults replace an absent value, not a null one, hence the failures for
    // epochs and lr. With several fields missing, the first in table order is named: `name` for
    // the empty object.
    check<R>(indextts_train_request_from_value, {
        {R"({"name":"v","data_dir":"d"})", ok(defaults)},
        {R"({"name":"v","data_dir":"d","lr":1})", ok(lr1)},
        {R"({"name":"v","data_dir":"d","seed":18446744073709551615})", ok(max_seed)},
        {R"({"name":"v","data_dir":"d","seed":-1})", fails<R>, "invalid value: integer `-1`, expected u64"},
        {R"({"name":"v","data_dir":"d","epochs":null})", fails<R>, "invalid type: null, expected u32"},
        {R"({"name":"v","data_dir":"d","lr":null})", fails<R>, "invalid type: null, expected f64"},
        {R"({"name":"v"})", fails<R>, "missing field `data_dir`"},
        {R"({})", fails<R>, "missing field `name`"},
        {R"(["v","d"])", ok(defaults)},
        {R"(["v"])", fails<R>, "invalid length 1, expected struct IndexttsTrainRequest with 9 elements"},
        {R"(["v","d",15,0.00005,16,32,0.1,0.1,42,0])", fails<R>, "invalid length 10, expected fewer elements in array"},
    });
}

// --- LTX-2 video and component records ---

TEST(VideoComponentRequests, Ltx2) {
    using R = Ltx2Request;
    // The input gives guidance as the integer 4, which has to arrive as the double 4.0.
    R guidance4{.prompt = "p"};
    guidance4.guidance = 4.0;
    // For the optional fields null means the same as leaving the key out. The list of loras is no
    // optional: it may be absent, which gives an empty list, but null is refused. Values are
    // judged as they are read and missing keys after that, so {"width":"x"} complains about the
    // string and not about the absent prompt. The step count 4294967296 is one above the u32
    // range.
    check<R>(ltx2_request_from_value, {
        {R"({"prompt":"p"})", ok(R{.prompt = "p"})},
        {R"({"prompt":"p","negativePrompt":null,"width":null,"guidance":null,"sourceImage":null,)"
         R"("segments":null,"outPath":null,"rawPrompt":null,"autoOptimize":null})",
         ok(R{.prompt = "p"})},
        {R"({"prompt":"p","negative_prompt":"n"})", ok(R{.prompt = "p"})},
        {R"({"prompt":"p","guidance":4})", ok(guidance4)},
        {R"({"prompt":"p","loras":null})", fails<R>, "invalid type: null, expected a sequence"},
        {R"({"prompt":"p","width":1024.0})", fails<R>, "invalid type: floating point `*`, expected u32"},
        {R"({"prompt":"p","width":-8})", fails<R>, "invalid value: integer `-8`, expected u32"},
        {R"({"prompt":"p","steps":4294967296})", fails<R>, "invalid value: integer `4294967296`, expected u32"},
        {R"({"prompt":"p","autoOptimize":"true"})", fails<R>, R"(invalid type: string "true", expected a boolean)"},
        {R"({"width":512,"loras":["a"]})", fails<R>, "missing field `prompt`"},
        {R"({"width":"x"})", fails<R>, R"(invalid type: string "x", expected u32)"},
        {R"(["p"])", ok(R{.prompt = "p"})},
        {R"([])", fails<R>, "invalid length 0, expected struct Ltx2Request with 15 elements"},
        {R"(["p",null,null,null,null,null,null,null,null,[],null,null,null,null,null,null])", fails<R>,
         "invalid length 16, expected fewer elements in array"},
        {R"("p")", fails<R>, R"(invalid type: string "p", expected struct Ltx2Request)"},
    });
    // Filled by position, so the order of these values has to follow the declaration of the
    // struct. Every field differs from its default, so a field that gets dropped breaks the
    // comparison.
    R full{"p", "n", 768, 512, 97, 8, 3.5, "/s.png", 0.6, {"a", "b"}, 3, 17, "/o.mp4", "raw", true};
    // The same record from both forms. The object lists its keys backwards, which shows that
    // objects are matched by name, while the array depends on position.
    check<R>(ltx2_request_from_value, {
        {R"(["p","n",768,512,97,8,3.5,"/s.png",0.6,["a","b"],3,17,"/o.mp4","raw",true])", ok(full)},
        {R"({"autoOptimize":true,"rawPrompt":"raw","outPath":"/o.mp4","motionTail":17,"segments":3,)"
         R"("loras":["a","b"],"strength":0.6,"sourceImage":"/s.png","guidance":3.5,"steps":8,)"
         R"("frames":97,"height":512,"width":768,"negativePrompt":"n","prompt":"p"})", ok(full)},
    });
}

TEST(VideoComponentRequests, SaveComponent) {
    using R = SaveComponentRequest;
    // An object may omit the description, but an array cannot skip a place in the middle: html is
    // third, so two elements are too few and a null has to hold the second place.
    check<R>(save_component_request_from_value, {
        {R"({"name":"n","html":"<b>"})", ok(R{"n", {}, "<b>"})},
        {R"({"name":"n","description":null,"html":"<b>"})", ok(R{"n", {}, "<b>"})},
        {R"({"name":"n","description":5,"html":"<b>"})", fails<R>, "invalid type: integer `5`, expected a string"},
        {R"({"html":"<b>"})", fails<R>, "missing field `name`"},
        {R"({"name":"n"})", fails<R>, "missing field `html`"},
        {R"(["n","d"])", fails<R>, "invalid length 2, expected struct SaveComponentRequest with 3 elements"},
        {R"(["n",null,"<b>"])", ok(R{"n", {}, "<b>"})},
        {R"(["n","d","<b>",1])", fails<R>, "invalid length 4, expected fewer elements in array"},
        {R"("n")", fails<R>, R"(invalid type: string "n", expected struct SaveComponentRequest)"},
    });
}

// --- prompt records ---

TEST(PromptRequests, Optimize) {
    using R = OptimizeRequest;
    // Text made of blanks is kept as it is, because the reader does not trim or judge it. The seed
    // has to be written as an integer: 7.0 and 1e3 are floating point by notation, and
    // 18446744073709551616, one above the u64 range, is read as floating point too and fails by
    // type and not by value. The misspelled "Seed" is skipped along with its wrongly typed value.
    check<R>(optimize_request_from_value, {
        {R"({"text":"a cat"})", ok(R{.text = "a cat"})},
        {R"({"text":"   "})", ok(R{.text = "   "})},
        {R"({"text":"a","negative":"blur","seed":7})", ok(R{"a", "blur", 7})},
        {R"({"text":"a","seed":null,"Seed":"x"})", ok(R{.text = "a"})},
        {R"({})", fails<R>, "missing field `text`"},
        {R"({"text":null})", fails<R>, "invalid type: null, expected a string"},
        {R"({"text":"a","seed":-1})", fails<R>, "invalid value: integer `-1`, expected u64"},
        {R"({"text":"a","seed":7.0})", fails<R>, "invalid type: floating point `*`, expected u64"},
        {R"({"text":"a","seed":1e3})", fails<R>, "invalid type: floating point `*`, expected u64"},
        {R"({"text":"a","seed":18446744073709551616})", fails<R>, "invalid type: floating point `*`, expected u64"},
        {R"({"text":"a","negative":3})", fails<R>, "invalid type: integer `3`, expected a string"},
        {R"(["a"])", ok(R{.text = "a"})},
        {R"([])", fails<R>, "invalid length 0, expected struct OptimizeRequest with 3 elements"},
        {R"(["a",null,null,1])", fails<R>, "invalid length 4, expected fewer elements in array"},
        {R"(5)", fails<R>, "invalid type: integer `5`, expected struct OptimizeRequest"},
    });
}

TEST(PromptRequests, RenderAndSlots) {
    using R = RenderRequest;
    // Expected from the nested array ["cinematic","close-up"], whose two elements go to the first
    // two slots, style and shot, and leave the other ten empty.
    R two_slots;
    two_slots.slots.style = "cinematic";
    two_slots.slots.shot = "close-up";
    R image_target;
    image_target.target = "image";
    // The nested slots follow the same rules as an outer record: object or array, unknown keys
    // skipped, no null for a string. The value under the unknown "Style" is not checked, so the
    // row that gives it a number fails at "shot" instead. Thirteen elements are one more than
    // there are slots. An empty slots object is enough, but the key itself is required.
    check<R>(render_request_from_value, {
        {R"({"slots":{}})", ok(R{})},
        {R"({"slots":{"Style":"x"},"target":null})", ok(R{})},
        {R"({"slots":["cinematic","close-up"]})", ok(two_slots)},
        {R"({"slots":{},"target":"image"})", ok(image_target)},
        {R"({"slots":{"style":null}})", fails<R>, "invalid type: null, expected a string"},
        {R"({"slots":{"style":3}})", fails<R>, "invalid type: integer `3`, expected a string"},
        {R"({"slots":"cinematic"})", fails<R>, R"(invalid type: string "cinematic", expected struct PromptSlots)"},
        {R"({"slots":null})", fails<R>, "invalid type: null, expected struct PromptSlots"},
        {R"({"slots":["a","b","c","d","e","f","g","h","i","j","k","l","m"]})", fails<R>,
         "invalid length 13, expected fewer elements in array"},
        {R"({"target":"video","slots2":{}})", fails<R>, "missing field `slots`"},
        {R"({"slots":{"Style":1,"style":"s","shot":[]}})", fails<R>, "invalid type: sequence, expected a string"},
        {R"([{}])", ok(R{})},
        {R"([{},"image"])", ok(image_target)},
        {R"([])", fails<R>, "invalid length 0, expected struct RenderRequest with 2 elements"},
        {R"([{},null,1])", fails<R>, "invalid length 3, expected fewer elements in array"},
        {R"("x")", fails<R>, R"(invalid type: string "x", expected struct RenderRequest)"},
    });
}

TEST(PromptRequests, SlotsAreWrittenWithAllTwelveKeysInOrder) {
    // Key order is part of the expectation, because the comparison is made on text. Empty slots
    // are written as empty strings and not left out.
    const std::string empty =
        R"({"style":"","shot":"","subject":"","action":"","camera":"","lighting":"","environment":"",)"
        R"("quality":"","audio":"","music":"","dialogue":"","negative":""})";
    // The direct text writer and the route through a JSON value must give the same bytes, so both
    // are held against one string.
    EXPECT_EQ(prompt_slots_to_json_text(PromptSlots{}), empty);
    EXPECT_EQ(vx::json::write(prompt_slots_to_json(PromptSlots{})), empty);
    // Twelve different values, so a slot that comes back empty or holding its neighbour's text
    // breaks the equality below.
    PromptSlots s{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"};
    auto back = deserialize_prompt_slots(prompt_slots_to_json(s));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, s);
}

TEST(PromptRequests, WorkerReplySlots) {
    // The outcome is "ok" or the exact failure text, which lets one column describe both kinds of
    // row.
    struct Row {
        std::string_view reply;
        std::string_view outcome;
    };
    // A reply without "slots" and a reply that is not an object both end up decoding a null, which
    // is why they share the message about null. The array ["slots"] shows that the word has to be
    // a key and not merely occur. The key "positive" beside the slots plays no part.
    for (auto [reply, outcome] : std::vector<Row>{
             {R"({"positive":"p","slots":{"style":"s"}})", "ok"},
             {R"({"positive":"p"})", "invalid type: null, expected struct PromptSlots"},
             {R"(["slots"])", "invalid type: null, expected struct PromptSlots"},
             {R"({"slots":{"style":false}})", "invalid type: boolean `false`, expected a string"},
         }) {
        // The parse result is dereferenced unchecked, so each reply in the rows has to be valid
        // JSON.
        auto slots = prompt_slots_from_reply(*vx::json::parse(reply));
        EXPECT_EQ(slots ? std::string("ok") : slots.error(), outcome) << reply;
        // Reached with a value only for the row marked ok, whose style is "s". A new ok row would
        // have to carry the same style.
        if (slots) {
            EXPECT_EQ(slots->style, "s");
        }
    }
}

// --- project records ---

TEST(ProjectRequests, CreateAndUpdate) {
    using C = CreateProjectRequest;
    // An empty title passes, since the reader checks kinds and not contents. With a single field
    // the length message uses the singular, "1 element".
    check<C>(create_project_request_from_value, {
        {R"({"title":""})", ok(C{""})},
        {R"({"title":null})", fails<C>, "invalid type: null, expected a string"},
        {R"({})", fails<C>, "missing field `title`"},
        {R"(["t"])", ok(C{"t"})},
        {R"([])", fails<C>, "invalid length 0, expected struct CreateProjectRequest with 1 element"},
        {R"(["t","u"])", fails<C>, "invalid length 2, expected fewer elements in array"},
        {R"("t")", fails<C>, R"(invalid type: string "t", expected struct CreateProjectRequest)"},
    });
    using U = UpdateProjectRequest;
    // Used for the object and the array form alike; the fields not set here stay absent, which is
    // also what null gives.
    U status_only{.id = "p1"};
    status_only.status = "done";
    // An object needs just the id, but an array needs all six elements: the fields after the id
    // may be null there, not left off. Status is the sixth, hence the four nulls before "done".
    // The capitalised "Title" is an unknown key, so its number does no harm.
    check<U>(update_project_request_from_value, {
        {R"({"id":"p1"})", ok(U{.id = "p1"})},
        {R"({"id":"p1","title":null,"status":"done","Title":5})", ok(status_only)},
        {R"({"id":"p1","timeline_json":{}})", fails<U>, "invalid type: map, expected a string"},
        {R"({"title":"t"})", fails<U>, "missing field `id`"},
        {R"(["p1",null,null,null,null,"done"])", ok(status_only)},
        {R"(["p1",null])", fails<U>, "invalid length 2, expected struct UpdateProjectRequest with 6 elements"},
        {R"(["p1",null,null,null,null,null,null])", fails<U>, "invalid length 7, expected fewer elements in array"},
    });
}

TEST(ProjectRequests, AssetsAndTheirList) {
    using A = ProjectAssetInput;
    // Three elements suffice because folder and content come last and may be missing. The fixture
    // is a raw string, so its two backslashes are one JSON escape and decode to a single
    // backslash, the same as the escaped literal in the expected record.
    check<A>(project_asset_input_from_value, {
        {R"(["image","L","/a.png"])", ok(A{"image", "L", "/a.png", {}, {}})},
        {R"({"assetType":"text","label":"L","filePath":"","folder":"a\\b","content":"hi"})",
         ok(A{"text", "L", "", "a\\b", "hi"})},
        {R"(["image","L"])", fails<A>, "invalid length 2, expected struct ProjectAssetInput with 5 elements"},
        {R"({"label":"L"})", fails<A>, "missing field `assetType`"},
        {R"({"assetType":"image","filePath":"/a"})", fails<A>, "missing field `label`"},
    });
    using S = SaveAssetsRequest;
    // Elements of one list may mix array and object form. A single bad element fails the whole
    // request: in the row with two assets the first is fine, yet the result is the bare "missing
    // field `label`" of the second, without its index.
    check<S>(save_assets_request_from_value, {
        {R"({"projectId":"p","assets":[]})", ok(S{"p", {}})},
        {R"({"projectId":"p","assets":[["image","L","/a.png"],{"assetType":"text","label":"M","filePath":"x"}]})",
         ok(S{"p", {A{"image", "L", "/a.png", {}, {}}, A{"text", "M", "x", {}, {}}}})},
        {R"({"projectId":"p","assets":null})", fails<S>, "invalid type: null, expected a sequence"},
        {R"({"assets":[]})", fails<S>, "missing field `projectId`"},
        {R"({"projectId":"p"})", fails<S>, "missing field `assets`"},
        {R"({"projectId":"p","assets":[["image","L","/a"],{"assetType":"image","filePath":"/b"}]})", fails<S>,
         "missing field `label`"},
        {R"({"projectId":"p","assets":["/a.png"]})", fails<S>,
         R"(invalid type: string "/a.png", expected struct ProjectAssetInput)"},
        {R"(["p"])", fails<S>, "invalid length 1, expected struct SaveAssetsRequest with 2 elements"},
        {R"(["p",[],1])", fails<S>, "invalid length 3, expected fewer elements in array"},
    });
    // The list reader is called directly because check wants a record type that decodes on its
    // own. The first element is valid and the 7 is not; the good one is not handed back.
    auto list = project_asset_inputs_from_value(*vx::json::parse(R"([["a","b","c"],7])"));
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error(), "invalid type: integer `7`, expected struct ProjectAssetInput");
}

// --- lip-sync records ---

TEST(LipSyncRequests, LatentSync) {
    using R = LipSyncRequest;
    // Sets just the two required paths; the first row of the table spells out the defaults this
    // relies on, 25, 15 and 1.5.
    const R paths{.videoPath = "v", .audioPath = "a"};
    // A frame rate of 0 decodes and stays 0: it is neither refused nor replaced by the default of
    // 25.
    R fps0 = paths;
    fps0.fps = 0;
    R g2 = paths;
    g2.guidance = 2.0;
    // An integer field goes by notation, so both 30.0 and 3e1 are refused although they are whole.
    // Null is fine for outPath, the third element, but not for fps or guidance. A wrongly typed
    // fps is reported before the missing audioPath, because fields are checked for absence after
    // the keys have been read.
    check<R>(lip_sync_request_from_value, {
        {R"({"videoPath":"v","audioPath":"a"})", ok(R{"v", "a", {}, 25, 15, 1.5})},
        {R"({"videoPath":"v","audioPath":"a","fps":0})", ok(fps0)},
        {R"({"videoPath":"v","audioPath":"a","guidance":2})", ok(g2)},
        {R"({"videoPath":"v","audioPath":"a","fps":30.0})", fails<R>, "invalid type: floating point `*`, expected u32"},
        {R"({"videoPath":"v","audioPath":"a","fps":3e1})", fails<R>, "invalid type: floating point `*`, expected u32"},
        {R"({"videoPath":"v","audioPath":"a","fps":null})", fails<R>, "invalid type: null, expected u32"},
        {R"({"videoPath":"v","audioPath":"a","steps":4294967296})", fails<R>,
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"videoPath":"v","audioPath":"a","guidance":null})", fails<R>, "invalid type: null, expected f64"},
        {R"({"videoPath":"v","fps":"x"})", fails<R>, R"(invalid type: string "x", expected u32)"},
        {R"({"videoPath":"v","audiopath":"a"})", fails<R>, "missing field `audioPath`"},
        {R"(["v","a"])", ok(paths)},
        {R"(["v","a",null])", ok(paths)},
        {R"(["v"])", fails<R>, "invalid length 1, expected struct LipSyncRequest with 6 elements"},
        {R"(["v","a",null,25,15,1.5,0])", fails<R>, "invalid length 7, expected fewer elements in array"},
        {R"(null)", fails<R>, "invalid type: null, expected struct LipSyncRequest"},
    });
}

TEST(LipSyncRequests, MuseTalk) {
    using R = MuseTalkRequest;
    const R paths{.videoPath = "v", .audioPath = "a"};
    // Pins the defaults of this record and its written order. An absent outPath is written as null
    // and not dropped, so the text always shows all ten keys.
    EXPECT_EQ(vx::to_json_text(paths),
              R"({"videoPath":"v","audioPath":"a","outPath":null,"fps":25,"extraMargin":10,"expand":1.5,)"
              R"("parsingMode":"jaw","leftCheekWidth":90,"rightCheekWidth":90,"bboxSmooth":0.8})");
    // The margin is signed, so -5 must come through unchanged; the cheek widths are unsigned and
    // refuse -1 below.
    R margin = paths;
    margin.extraMargin = -5;
    R lips = paths;
    lips.parsingMode = "lips";
    // 9223372036854775808 is one above the i64 range but still a valid JSON integer, so it fails
    // by value, while 10.5 fails by type. The mode is accepted as any string here; null is refused
    // because the field is a plain string with a default.
    check<R>(muse_talk_request_from_value, {
        {R"({"videoPath":"v","audioPath":"a"})", ok(paths)},
        {R"({"videoPath":"v","audioPath":"a","extraMargin":-5})", ok(margin)},
        {R"({"videoPath":"v","audioPath":"a","parsingMode":"lips"})", ok(lips)},
        {R"({"videoPath":"v","audioPath":"a","extraMargin":10.5})", fails<R>, "invalid type: floating point `*`, expected i64"},
        {R"({"videoPath":"v","audioPath":"a","extraMargin":9223372036854775808})", fails<R>,
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"videoPath":"v","audioPath":"a","leftCheekWidth":-1})", fails<R>, "invalid value: integer `-1`, expected usize"},
        {R"({"videoPath":"v","audioPath":"a","expand":null})", fails<R>, "invalid type: null, expected f64"},
        {R"({"videoPath":"v","audioPath":"a","parsingMode":null})", fails<R>, "invalid type: null, expected a string"},
        {R"({"videopath":"v","audioPath":"a"})", fails<R>, "missing field `videoPath`"},
        {R"({"videoPath":"v","fps":"x"})", fails<R>, R"(invalid type: string "x", expected u32)"},
        {R"(["v","a"])", ok(paths)},
        {R"(["v"])", fails<R>, "invalid length 1, expected struct MuseTalkRequest with 10 elements"},
        {R"(["v","a",null,25,10,1.5,"jaw",90,90,0.8,1])", fails<R>, "invalid length 11, expected fewer elements in array"},
        {R"("v")", fails<R>, R"(invalid type: string "v", expected struct MuseTalkRequest)"},
    });
}

// --- image records ---

TEST(ImageRequests, T2I) {
    using R = T2IRequest;
    // The record that the shared 1024 by 1024 fixture gives. Further expectations below are copies
    // of it with one field changed.
    const R front_end{.prompt = "cat", .width = 1024, .height = 1024, .steps = 4, .cfg_scale = 1.0f, .count = 1};
    // Expected from the eight-element array further down, where the five trailing fields are left
    // off.
    const R eight{.prompt = "cat", .width = 512, .height = 512, .steps = 4, .cfg_scale = 1.0f, .count = 1};
    R seeded = front_end;
    // The largest u64, given next to f32 and u32 fields to show that the seed is not squeezed
    // through a narrower type.
    seeded.seed = 18446744073709551615ull;
    R cfg3 = front_end;
    cfg3.cfg_scale = 3.0f;
    // Leaves out cfg_scale, which is required, so that the rows can vary it. Each text built from
    // this base has to add it.
    const std::string base = R"("prompt":"cat","width":1024,"height":1024,"steps":4,"count":1)";
    // Appends the extra keys just before the closing brace, so an extra has to begin with its own
    // comma.
    auto obj = [&](std::string extra) { return "{" + base + extra + "}"; };
    // Owns the built strings for as long as the rows view them. The table below refers to them by
    // index, so a text added in the middle shifts the rows after it.
    const std::vector<std::string> texts = {
        obj(R"(,"cfg_scale":1)"),
        obj(R"(,"cfg_scale":1,"seed":null,"negative_prompt":null)"),
        obj(R"(,"cfg_scale":1,"seed":18446744073709551615)"),
        obj(R"(,"cfg_scale":3)"),
        obj(R"(,"cfg_scale":1,"seed":-1)"),
        obj(R"(,"cfg_scale":"1")"),
        obj(R"(,"cfg_scale":1,"pulid_ref_faces":null)"),
        obj(R"(,"cfg_scale":1,"pulid_ref_faces":["/f.png",3])"),
        R"({"prompt":"cat","width":1024.0,"height":1,"steps":4,"cfg_scale":1,"count":1})",
        R"({"prompt":"cat","width":-1,"height":1,"steps":4,"cfg_scale":1,"count":1})",
        R"({"prompt":"cat","width":4294967296,"height":1,"steps":4,"cfg_scale":1,"count":1})",
        R"({"prompt":"cat","width":1,"height":1,"steps":4,"cfg_scale":1})",
        R"({"height":1,"steps":4,"cfg_scale":1,"count":1})",
        R"({"Prompt":"cat","width":1,"height":1,"steps":4,"cfg_scale":1,"count":1})",
        R"({"width":"wide"})",
    };
    // The shortest array has eight elements because the required count is the eighth field; seven
    // fail with length 7. When several fields are missing, the message names the first in table
    // order, `prompt`, even though `width` is absent as well in text 12. Text 14 lacks nearly
    // everything, yet its wrongly typed width is reported first.
    check<R>(t2i_request_from_value, {
        {texts[0], ok(front_end)},
        {texts[1], ok(front_end)},
        {texts[2], ok(seeded)},
        {texts[3], ok(cfg3)},
        {texts[4], fails<R>, "invalid value: integer `-1`, expected u64"},
        {texts[5], fails<R>, R"(invalid type: string "1", expected f32)"},
        {texts[6], fails<R>, "invalid type: null, expected a sequence"},
        {texts[7], fails<R>, "invalid type: integer `3`, expected a string"},
        {texts[8], fails<R>, "invalid type: floating point `*`, expected u32"},
        {texts[9], fails<R>, "invalid value: integer `-1`, expected u32"},
        {texts[10], fails<R>, "invalid value: integer `4294967296`, expected u32"},
        {texts[11], fails<R>, "missing field `count`"},
        {texts[12], fails<R>, "missing field `prompt`"},
        {texts[13], fails<R>, "missing field `prompt`"},
        {texts[14], fails<R>, R"(invalid type: string "wide", expected u32)"},
        {R"(["cat",null,512,512,4,1.0,null,1])", ok(eight)},
        {R"(["cat",null,512,512,4,1.0,null])", fails<R>, "invalid length 7, expected struct T2IRequest with 13 elements"},
        {R"(["cat",null,512,512,4,1.0,null,1,null,null,null,[],null,0])", fails<R>,
         "invalid length 14, expected fewer elements in array"},
        {R"("cat")", fails<R>, R"(invalid type: string "cat", expected struct T2IRequest)"},
        {R"(null)", fails<R>, "invalid type: null, expected struct T2IRequest"},
    });
    // Sets all thirteen fields in declaration order. The fractions 0.5, 0.25 and 0.75 are exact in
    // binary, so the comparison does not depend on how decimals are rounded to float.
    R full{"cat", "dog", 8, 16, 2, 0.5f, 9, 3, "/r.png", 0.25f, "/f.png", {"/g.png", "/h.png"}, 0.75f};
    check<R>(t2i_request_from_value, {
        {R"(["cat","dog",8,16,2,0.5,9,3,"/r.png",0.25,"/f.png",["/g.png","/h.png"],0.75])", ok(full)},
    });
}

TEST(ImageRequests, I2IPortraitLegacy) {
    using I = I2IRequest;
    // Four of the six fields are required, and strength comes third, so an array of three stops
    // before steps. The weight is given as the integer 1 and has to arrive as 1.0f.
    check<I>(i2i_request_from_value, {
        {R"(["p","/in.png",0.5,4])", ok(I{"p", "/in.png", 0.5f, 4, {}, {}})},
        {R"({"prompt":"p","input_image":"/in.png","strength":0.5,"steps":4,"pulid_ref_faces":["/f"],"pulid_id_weight":1})",
         ok(I{"p", "/in.png", 0.5f, 4, {"/f"}, 1.0f})},
        {R"(["p","/in.png",0.5])", fails<I>, "invalid length 3, expected struct I2IRequest with 6 elements"},
        {R"({"prompt":"p","input_image":"/in.png","steps":4})", fails<I>, "missing field `strength`"},
    });
    using P = PortraitRequest;
    // All three fields are required, so object and array ask for the same set and null is no
    // substitute for the strength.
    check<P>(portrait_request_from_value, {
        {R"({"prompt":"p","reference_image":"/r.png","strength":1})", ok(P{"p", "/r.png", 1.0f})},
        {R"({"prompt":"p","reference_image":"/r.png"})", fails<P>, "missing field `strength`"},
        {R"({"prompt":"p","reference_image":"/r.png","strength":null})", fails<P>, "invalid type: null, expected f32"},
        {R"(["p","/r.png"])", fails<P>, "invalid length 2, expected struct PortraitRequest with 3 elements"},
        {R"(["p","/r.png",1,2])", fails<P>, "invalid length 4, expected fewer elements in array"},
    });
    using L = LegacyT2IRequest;
    // Width and height may be missing from an object, or null, but an array has to hold their
    // places: ["p",null,null] passes and ["p"] does not. An absent size stays absent and is not
    // given a number here.
    check<L>(legacy_t2i_request_from_value, {
        {R"({"prompt":"p"})", ok(L{"p", {}, {}})},
        {R"({"prompt":"p","width":null,"height":640})", ok(L{"p", {}, 640u})},
        {R"(["p",null,null])", ok(L{"p", {}, {}})},
        {R"(["p"])", fails<L>, "invalid length 1, expected struct LegacyT2IRequest with 3 elements"},
        {R"(null)", fails<L>, "invalid type: null, expected struct LegacyT2IRequest"},
    });
}

// --- speech records ---

TEST(SpeechRequests, Tts) {
    using R = TTSRequest;
    // The two reference fields may be left out of an object, yet an array needs all five elements,
    // with null for the ones not given. Speed has no default, so leaving it out fails.
    check<R>(tts_request_from_value, {
        {R"({"text":"hi","voice":"default","speed":1})", ok(R{"hi", "default", 1.0f, {}, {}})},
        {R"({"text":"hi","voice":"v","speed":1,"reference_audio":null,"reference_text":"t"})",
         ok(R{"hi", "v", 1.0f, {}, "t"})},
        {R"({"text":"hi","voice":"v"})", fails<R>, "missing field `speed`"},
        {R"({"text":"hi"})", fails<R>, "missing field `voice`"},
        {R"({"text":"hi","voice":"v","speed":null})", fails<R>, "invalid type: null, expected f32"},
        {R"({"text":"hi","voice":"v","speed":1,"reference_audio":5})", fails<R>, "invalid type: integer `5`, expected a string"},
        {R"(["hi","v",1,null,null])", ok(R{"hi", "v", 1.0f, {}, {}})},
        {R"(["hi","v",1])", fails<R>, "invalid length 3, expected struct TTSRequest with 5 elements"},
        {R"(["hi","v",1,null,null,null])", fails<R>, "invalid length 6, expected fewer elements in array"},
        {R"("hi")", fails<R>, R"(invalid type: string "hi", expected struct TTSRequest)"},
    });
}

TEST(SpeechRequests, Indextts) {
    using R = IndexttsRequest;
    const R text_only{.text = "hi"};
    // Pins all defaults and the key order. The temperature is an f32 and must be written as 0.8;
    // widened to double first it would show up as 0.800000011920929.
    EXPECT_EQ(vx::to_json_text(text_only),
              R"({"text":"hi","lang":"zh","reference_audio":null,"voice":null,"emo_audio":null,"emo_alpha":1.0,)"
              R"("temperature":0.8,"top_p":0.8,"top_k":30,"repetition_penalty":10.0,"duration_factor":1.0,)"
              R"("seed":null,"stream":false,"out_path":null})");
    R temp1 = text_only;
    temp1.temperature = 1.0f;
    // Zero is a value of its own and must not be mistaken for an absent top_k, which would give
    // 30.
    R topk0 = text_only;
    topk0.top_k = 0;
    // A boolean field takes neither 1 nor null in place of true or false. One element is enough
    // because the thirteen fields after the text have defaults, though the length message for an
    // empty array still speaks of 14 elements.
    check<R>(indextts_request_from_value, {
        {R"({"text":"hi"})", ok(text_only)},
        {R"({"text":"hi","temperature":1})", ok(temp1)},
        {R"({"text":"hi","top_k":0})", ok(topk0)},
        {R"({"text":"hi","temperature":null})", fails<R>, "invalid type: null, expected f32"},
        {R"({"text":"hi","top_k":30.0})", fails<R>, "invalid type: floating point `*`, expected usize"},
        {R"({"text":"hi","top_k":-1})", fails<R>, "invalid value: integer `-1`, expected usize"},
        {R"({"text":"hi","stream":1})", fails<R>, "invalid type: integer `1`, expected a boolean"},
        {R"({"text":"hi","stream":null})", fails<R>, "invalid type: null, expected a boolean"},
        {R"({"text":"hi","lang":null})", fails<R>, "invalid type: null, expected a string"},
        {R"({"TEXT":"hi"})", fails<R>, "missing field `text`"},
        {R"(["hi"])", ok(text_only)},
        {R"([])", fails<R>, "invalid length 0, expected struct IndexttsRequest with 14 elements"},
        {R"(["hi","zh",null,null,null,1,0.8,0.8,30,10,1,null,false,null,null])", fails<R>,
         "invalid length 15, expected fewer elements in array"},
        {R"(null)", fails<R>, "invalid type: null, expected struct IndexttsRequest"},
    });
}

// --- application settings ---

TEST(AppSettingsRecord, ReadAndWrite) {
    using R = AppSettings;
    // All three settings are required, but each may be an empty string, so "not filled in" and
    // "not there" are different cases. The unknown "theme" key is skipped, whatever its value
    // holds.
    check<R>(app_settings_from_value, {
        {R"({"llm_api_key":"k","llm_model":"m","llm_base_url":"u"})", ok(R{"k", "m", "u"})},
        {R"({"llm_api_key":"","llm_model":"","llm_base_url":"","theme":{}})", ok(R{"", "", ""})},
        {R"({"llm_model":"m","llm_base_url":"u"})", fails<R>, "missing field `llm_api_key`"},
        {R"({})", fails<R>, "missing field `llm_api_key`"},
        {R"({"llm_api_key":null,"llm_model":"m","llm_base_url":"u"})", fails<R>, "invalid type: null, expected a string"},
        {R"(["k","m","u"])", ok(R{"k", "m", "u"})},
        {R"(["k","m"])", fails<R>, "invalid length 2, expected struct AppSettings with 3 elements"},
        {R"(["k","m","u","v"])", fails<R>, "invalid length 4, expected fewer elements in array"},
        {R"("k")", fails<R>, R"(invalid type: string "k", expected struct AppSettings)"},
        {R"(null)", fails<R>, "invalid type: null, expected struct AppSettings"},
    });
    // An empty setting is written as an empty string. Leaving it out would produce a text that the
    // reader above refuses with "missing field".
    EXPECT_EQ(vx::json::write(app_settings_to_json(R{"k", "", "u"})),
              R"({"llm_api_key":"k","llm_model":"","llm_base_url":"u"})");
}

// --- training records ---

TEST(TrainingRequests, VoiceAndLora) {
    using V = VoiceTrainRequest;
    // The last value repeats the default of cond, so this one record serves both the object
    // without cond and the array of five.
    const V v{"a", "d", 500, 0.0001, 7, 1};
    V cond255 = v;
    // The largest u8; the next row but one in the table gives 256 and has to fail by value, not
    // wrap round to 0.
    cond255.cond = 255;
    V steps0 = v;
    steps0.steps = 0;
    const std::string rest = R"(,"name":"a","data_dir":"d","lr":0.0001,"seed":7)";
    // Errors come in the order of the input: in {"steps":"x","name":5} both values are wrong, and
    // steps is reported although name is declared first. The same rule lets the short rows with a
    // bad steps value leave out the other required fields. A steps count of 0 decodes; limits are
    // not applied here.
    check<V>(voice_train_request_from_value, {
        {R"({"name":"a","data_dir":"d","steps":500,"lr":0.0001,"seed":7})", ok(v)},
        {R"({"name":"a","data_dir":"d","steps":0,"lr":0.0001,"seed":7})", ok(steps0)},
        {R"({"name":"a","data_dir":"d","steps":500,"lr":0.0001,"seed":7,"cond":255})", ok(cond255)},
        {R"({"name":"a","data_dir":"d","steps":500,"lr":0.0001,"seed":7,"cond":256})", fails<V>,
         "invalid value: integer `256`, expected u8"},
        {R"({"steps":2.0,"name":"a"})", fails<V>, "invalid type: floating point `*`, expected u32"},
        {R"({"steps":1e3,"name":"a"})", fails<V>, "invalid type: floating point `*`, expected u32"},
        {R"({"steps":-1,"name":"a"})", fails<V>, "invalid value: integer `-1`, expected u32"},
        {R"({"steps":4294967296,"name":"a"})", fails<V>, "invalid value: integer `4294967296`, expected u32"},
        {R"({"steps":"x","name":5})", fails<V>, R"(invalid type: string "x", expected u32)"},
        {R"({"name":"a","data_dir":"d","steps":1,"lr":"x","seed":7})", fails<V>, R"(invalid type: string "x", expected f64)"},
        {R"({"name":"a","dataDir":"d","steps":1,"lr":1,"seed":7})", fails<V>, "missing field `data_dir`"},
        {R"(["a","d",500,0.0001,7])", ok(v)},
        {R"(["a","d",500,0.0001])", fails<V>, "invalid length 4, expected struct VoiceTrainRequest with 6 elements"},
        {R"(["a","d",500,0.0001,7,3,{"any":"thing"}])", fails<V>, "invalid length 7, expected fewer elements in array"},
        {R"(false)", fails<V>, "invalid type: boolean `false`, expected struct VoiceTrainRequest"},
    });
    using L = LoraTrainRequest;
    // The output path has a default but sits second, with required fields behind it, so an array
    // has to give it, if need be as an empty string. An object may leave it out, which gives the
    // same empty string, while null is refused. For {"data_dir":"d"} the path is passed over and
    // the first required field, `steps`, is named.
    check<L>(lora_train_request_from_value, {
        {R"({"data_dir":"d","steps":10,"lr":0.001,"size":512,"seed":1})", ok(L{"d", "", 10, 0.001, 512, 1})},
        {R"({"data_dir":"d","out_path":null,"steps":10,"lr":0.001,"size":512,"seed":1})", fails<L>,
         "invalid type: null, expected a string"},
        {R"({"data_dir":"d","steps":10,"lr":0.001,"size":-2,"seed":1})", fails<L>, "invalid value: integer `-2`, expected u32"},
        {R"({"data_dir":"d","steps":10,"lr":0.001,"size":512,"seed":0.5})", fails<L>, "invalid type: floating point `*`, expected u64"},
        {R"({"data_dir":"d"})", fails<L>, "missing field `steps`"},
        {R"({})", fails<L>, "missing field `data_dir`"},
        {R"(["d","/o.safetensors",10,0.001,512,1])", ok(L{"d", "/o.safetensors", 10, 0.001, 512, 1})},
        {R"(["d","",10,0.001,512])", fails<L>, "invalid length 5, expected struct LoraTrainRequest with 6 elements"},
    });
}

TEST(TrainingRequests, ExtractFramesAndLibraryVoice) {
    using E = ExtractFramesRequest;
    // The frame rate 0.5 is exact in binary, so the float read from the text equals this one.
    E fps_size{.video_path = "/v.mp4"};
    fps_size.fps = 0.5f;
    fps_size.size = 640;
    // The length in the failure is the place of the first element that may not be left off, not
    // the size of the array. From ["/v.mp4"] the missing out_dir takes its default, then fps at
    // index 2 has none, hence "invalid length 2". With four elements the caption is there and size
    // at index 4 is lacking, hence 4. In an object fps and size may simply be absent.
    check<E>(extract_frames_request_from_value, {
        {R"({"video_path":"/v.mp4"})", ok(E{.video_path = "/v.mp4"})},
        {R"({"video_path":"/v.mp4","fps":null,"size":null})", ok(E{.video_path = "/v.mp4"})},
        {R"({"video_path":"/v.mp4","fps":0.5,"size":640})", ok(fps_size)},
        {R"({"video_path":"/v.mp4","out_dir":null})", fails<E>, "invalid type: null, expected a string"},
        {R"({"video_path":"/v.mp4","caption":null})", fails<E>, "invalid type: null, expected a string"},
        {R"({"video_path":"/v.mp4","fps":"1"})", fails<E>, R"(invalid type: string "1", expected f32)"},
        {R"({"video_path":"/v.mp4","size":1.5})", fails<E>, "invalid type: floating point `*`, expected u32"},
        {R"(["/v.mp4"])", fails<E>, "invalid length 2, expected struct ExtractFramesRequest with 5 elements"},
        {R"(["/v.mp4","",null,""])", fails<E>, "invalid length 4, expected struct ExtractFramesRequest with 5 elements"},
        {R"(["/v.mp4","",null,"",null])", ok(E{.video_path = "/v.mp4"})},
    });
    using S = VoiceLibrarySaveRequest;
    // The transcript may be left off and then is empty, but null is refused, because the field is
    // a plain string and not an optional.
    check<S>(voice_library_save_request_from_value, {
        {R"(["n","/a.wav"])", ok(S{"n", "/a.wav", ""})},
        {R"({"name":"n","audio_path":"/a.wav","text":"t"})", ok(S{"n", "/a.wav", "t"})},
        {R"({"name":"n","audio_path":"/a.wav","text":null})", fails<S>, "invalid type: null, expected a string"},
        {R"({"name":"n"})", fails<S>, "missing field `audio_path`"},
        {R"(["n"])", fails<S>, "invalid length 1, expected struct VoiceLibrarySaveRequest with 3 elements"},
        {R"(["n","/a.wav","t",1])", fails<S>, "invalid length 4, expected fewer elements in array"},
        {R"(7)", fails<S>, "invalid type: integer `7`, expected struct VoiceLibrarySaveRequest"},
    });
}

// --- voice dataset records ---

TEST(VoiceDatasetRequests, Prepare) {
    using R = VoiceDatasetRequest;
    // The fixture gives the minimum length as the integer 2, and name, which it omits, has to stay
    // empty.
    R min2{{"a.wav"}, "/out", "", 2.0};
    // An empty list of recordings and an empty output folder both decode. The array form may stop
    // after out_dir, since name and min_seg_sec come last and have defaults: "" and 1.0. A lone
    // file name is not turned into a list of one.
    check<R>(voice_dataset_request_from_value, {
        {R"({"audio_paths":["a.wav"],"out_dir":""})", ok(R{{"a.wav"}, "", "", 1.0})},
        {R"({"audio_paths":["a.wav"],"out_dir":"/out","min_seg_sec":2})", ok(min2)},
        {R"({"audio_paths":[],"out_dir":"/out"})", ok(R{{}, "/out", "", 1.0})},
        {R"({"audio_paths":["a.wav"],"out_dir":null})", fails<R>, "invalid type: null, expected a string"},
        {R"({"audio_paths":["a.wav"],"out_dir":"/o","min_seg_sec":"2"})", fails<R>, R"(invalid type: string "2", expected f64)"},
        {R"({"audio_paths":["a",1],"out_dir":"/o"})", fails<R>, "invalid type: integer `1`, expected a string"},
        {R"({"audio_paths":"a.wav","out_dir":"/o"})", fails<R>, R"(invalid type: string "a.wav", expected a sequence)"},
        {R"({"audio_paths":null,"out_dir":"/o"})", fails<R>, "invalid type: null, expected a sequence"},
        {R"({"audio_paths":[]})", fails<R>, "missing field `out_dir`"},
        {R"([["a.wav"],"/out"])", ok(R{{"a.wav"}, "/out", "", 1.0})},
        {R"([["a.wav"]])", fails<R>, "invalid length 1, expected struct VoiceDatasetRequest with 4 elements"},
        {R"([[],"/o","n",1,0])", fails<R>, "invalid length 5, expected fewer elements in array"},
    });
}

TEST(VoiceDatasetRequests, SaveAndApplySegments) {
    using S = VoiceDatasetSaveRequest;
    using SS = VoiceDatasetSaveSegment;
    // A failure inside a segment keeps the segment's own wording and struct name, so ["utt_1.wav"]
    // is measured against VoiceDatasetSaveSegment with 2 elements, whereas ["/d"] is measured
    // against the request. A later bad segment fails the request even when the earlier ones are
    // good.
    check<S>(voice_dataset_save_request_from_value, {
        {R"({"out_dir":"/d","segments":[]})", ok(S{"/d", {}})},
        {R"({"out_dir":"/d","segments":[["utt_1.wav","a"],{"file_name":"utt_2.wav","text":"b"}]})",
         ok(S{"/d", {SS{"utt_1.wav", "a"}, SS{"utt_2.wav", "b"}}})},
        {R"({"out_dir":"/d","segments":[{"file_name":"utt_1.wav","text":"a"},{"file_name":"utt_2.wav"}]})", fails<S>,
         "missing field `text`"},
        {R"({"out_dir":"/d","segments":[{"fileName":"utt_1.wav","text":"a"}]})", fails<S>, "missing field `file_name`"},
        {R"({"out_dir":"/d","segments":null})", fails<S>, "invalid type: null, expected a sequence"},
        {R"({"out_dir":"/d","segments":["utt_1.wav"]})", fails<S>,
         R"(invalid type: string "utt_1.wav", expected struct VoiceDatasetSaveSegment)"},
        {R"({"out_dir":"/d","segments":[["utt_1.wav"]]})", fails<S>,
         "invalid length 1, expected struct VoiceDatasetSaveSegment with 2 elements"},
        {R"(["/d"])", fails<S>, "invalid length 1, expected struct VoiceDatasetSaveRequest with 2 elements"},
    });
    using A = VoiceDatasetApplyRequest;
    using AS = VoiceDatasetApplySegment;
    // Both bounds are doubles: the integer 1 becomes 1.0, but the string "1.5" is not converted.
    // None of the five segment fields has a default, so an element without its text fails at
    // length 4.
    check<A>(voice_dataset_apply_request_from_value, {
        {R"({"out_dir":"/d","segments":[]})", ok(A{"/d", {}})},
        {R"({"out_dir":"/d","segments":[["utt_1.wav","/r.wav",1,2.5,"t"]]})",
         ok(A{"/d", {AS{"utt_1.wav", "/r.wav", 1.0, 2.5, "t"}}})},
        {R"({"out_dir":"/d","segments":[["utt_1.wav","/r.wav",1,2.5]]})", fails<A>,
         "invalid length 4, expected struct VoiceDatasetApplySegment with 5 elements"},
        {R"({"out_dir":"/d","segments":[{"file_name":"u","audio_path":"/r","start":"1.5","end":2,"text":"t"}]})", fails<A>,
         R"(invalid type: string "1.5", expected f64)"},
        {R"({"out_dir":"/d","segments":[5]})", fails<A>, "invalid type: integer `5`, expected struct VoiceDatasetApplySegment"},
        {R"({"segments":[]})", fails<A>, "missing field `out_dir`"},
        {R"(["/d",[],1])", fails<A>, "invalid length 3, expected fewer elements in array"},
        {R"(null)", fails<A>, "invalid type: null, expected struct VoiceDatasetApplyRequest"},
    });
    // These readers take the bare "segments" value without the request around it.
    auto save = voice_dataset_save_segments_from_value(*vx::json::parse(R"([["utt_1.wav","a"]])"));
    ASSERT_TRUE(save.has_value()) << save.error();
    EXPECT_EQ(save->size(), 1u);
    // A single segment object in place of the list is refused as a map and not read as a list of
    // one.
    auto apply = voice_dataset_apply_segments_from_value(*vx::json::parse(R"({"file_name":"u"})"));
    ASSERT_FALSE(apply.has_value());
    EXPECT_EQ(apply.error(), "invalid type: map, expected a sequence");
}

// --- plain-value lists and the recent-projects list ---

TEST(ListArguments, NumbersBytesAndRecentProjects) {
    // One input with two expected outcomes, since the same JSON may suit a list of doubles and not
    // a list of bytes.
    struct Row {
        std::string_view json;
        std::string_view f64;
        std::string_view bytes;
    };
    // Both 255 and 256 are there to mark the upper end of a byte. 1.5 is a wrong type for a byte,
    // while 256 and -1 are integers out of range. The fraction is spelled out here because these
    // rows are compared exactly, without the star of the tables above. An empty array is a valid
    // list, null is not.
    for (auto [json, f64, bytes] : std::vector<Row>{
             {"[0,1,255]", "ok", "ok"},
             {"[]", "ok", "ok"},
             {"[1.5]", "ok", "invalid type: floating point `1.5`, expected u8"},
             {"[256]", "ok", "invalid value: integer `256`, expected u8"},
             {"[-1]", "ok", "invalid value: integer `-1`, expected u8"},
             {R"([1,"2"])", R"(invalid type: string "2", expected f64)", R"(invalid type: string "2", expected u8)"},
             {"[null]", "invalid type: null, expected f64", "invalid type: null, expected u8"},
             {"null", "invalid type: null, expected a sequence", "invalid type: null, expected a sequence"},
         }) {
        auto v = *vx::json::parse(json);
        auto f = f64_list_from_value(v);
        auto b = byte_list_from_value(v);
        // Folds success and failure into one string, so a single comparison covers both, and a
        // mismatch prints the actual error text.
        EXPECT_EQ(f ? std::string("ok") : f.error(), f64) << json;
        EXPECT_EQ(b ? std::string("ok") : b.error(), bytes) << json;
    }
    // The rows above check only that decoding succeeds; this one checks the values, with 128 and
    // 255 lying beyond the range of a signed byte.
    auto bytes = byte_list_from_value(*vx::json::parse("[0,128,255]"));
    ASSERT_TRUE(bytes.has_value());
    // The extra parentheses are needed: the commas inside the braces would otherwise split the
    // macro's arguments.
    EXPECT_EQ(*bytes, (std::vector<uint8_t>{0, 128, 255}));

    // Unlike the other lists this one is read straight from text, so malformed JSON would come
    // back as an error and not need a parse beforehand.
    auto recent = recent_projects_from_text(R"([{"path":"/p/a.vxp","name":"a","openedAt":5}])");
    ASSERT_TRUE(recent.has_value()) << recent.error();
    // An ASSERT, because front() below is not allowed on an empty list.
    ASSERT_EQ(recent->size(), 1u);
    EXPECT_EQ(recent->front().path, "/p/a.vxp");
    auto broken = recent_projects_from_text(R"([7])");
    ASSERT_FALSE(broken.has_value());
    // The text route appends the position to the message. Comparing just the beginning fixes the
    // wording and the line, and leaves the column open.
    EXPECT_TRUE(broken.error().starts_with("invalid type: integer `7`, expected struct RecentProject at line 1"))
        << broken.error();
}

}  // namespace
}  // namespace vx::app
