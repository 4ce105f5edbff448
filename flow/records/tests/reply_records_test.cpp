// Reply records: exact compact text of each record (key order, null versus
// left-out keys, number forms), value and text forms agreeing, the colour
// analysis of small frames, and the recent-projects list read back.
#include "vx/records/reply_records.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace vx::records {
namespace {

// Records are filled by position, so a field moved in a record's declaration would land values
// under the wrong keys here or stop the test compiling.
TEST(ReplyRecords, WrittenForms) {
    // Both trailing optionals are empty, and the expected text has no "result" or "error" key at
    // all, while the empty msg is still written as "".
    TaskProgress running{"t1", "running", 0.25, "", std::nullopt, std::nullopt};
    // The whole duration 12 has to come out as 12.0 and the progress as 1.0, because a floating
    // field keeps its decimal point even when its value is whole; width, height and fps are
    // integers and get none.
    TaskProgress done{"t2", "done", 1.0, "完成", VideoInfo{"out/a.mp4", 1080, 1920, 30, 12}, std::nullopt};
    TaskProgress failed{"t3", "failed", 0.5, "ffmpeg 失败", std::nullopt, "ffmpeg 失败"};

    // An empty optional is treated differently here than in TaskProgress: audioCodec and
    // audioChannels are written as null instead of being left out, so a reader can rely on the
    // keys being there.
    MediaInfo silent{"a.mp4", "video", 2.5, 640, 360, 29.97, false, "h264", std::nullopt, std::nullopt};

    // Key spelling is part of what is compared: FfmpegProbe writes probe_path with an underscore,
    // while most records use camel case. The bytesFreed row holds the largest 64-bit unsigned
    // value, which a detour through a signed integer or a double would change.
    struct Case {
        std::string got;
        std::string want;
    } cases[] = {
        {vx::to_json_text(running), R"({"taskId":"t1","state":"running","progress":0.25,"msg":""})"},
        {vx::to_json_text(done),
         R"({"taskId":"t2","state":"done","progress":1.0,"msg":"完成","result":{"path":"out/a.mp4","width":1080,"height":1920,"fps":30,"durationSec":12.0}})"},
        {vx::to_json_text(failed),
         R"({"taskId":"t3","state":"failed","progress":0.5,"msg":"ffmpeg 失败","error":"ffmpeg 失败"})"},
        {vx::to_json_text(silent),
         R"({"path":"a.mp4","kind":"video","durationSec":2.5,"width":640,"height":360,"fps":29.97,"hasAudio":false,"videoCodec":"h264","audioCodec":null,"audioChannels":null})"},
        {vx::to_json_text(FfmpegProbe{}),
         R"({"found":false,"path":null,"version":null,"probe_path":null,"probe_version":null})"},
        {vx::to_json_text(EncoderStatus{false, "", "libx264", false, {}, true}),
         R"({"found":false,"version":"","codec":"libx264","hardware":false,"candidates":[],"preferHardware":true})"},
        {vx::to_json_text(CleanupReport{2, 3, 18446744073709551615ull}),
         R"({"dirsRemoved":2,"filesRemoved":3,"bytesFreed":18446744073709551615})"},
        {vx::to_json_text(PurgeReport{1, 0}), R"({"repaired":1,"removed":0})"},
        {vx::to_json_text(std::vector<AssetCandidate>{{"/m/a.mp4", "a", "video", "视频"}}),
         R"([{"filePath":"/m/a.mp4","label":"a","assetType":"video","folder":"视频"}])"},
        {vx::to_json_text(VoiceLibraryEntry{"v", "ref.wav", "你好", "2024"}),
         R"({"name":"v","audioPath":"ref.wav","text":"你好","createdAt":"2024"})"},
        {vx::to_json_text(TrainedVoiceInfo{"v", "cosyvoice3", "2024", 500, std::nullopt, 1234, 255}),
         R"({"name":"v","backend":"cosyvoice3","createdAt":"2024","steps":500,"samples":null,"tensors":1234,"cond":255})"},
        {vx::to_json_text(VoiceDatasetReply{"ds", std::nullopt, {{"0001.wav", "ds/0001.wav", "a.wav", "嗨", 0, 1.5, 1.5}}}),
         R"({"outDir":"ds","mergedAudio":null,"segments":[{"fileName":"0001.wav","wavPath":"ds/0001.wav","audioPath":"a.wav","text":"嗨","start":0.0,"end":1.5,"duration":1.5}]})"},
        {vx::to_json_text(std::vector<RecentProject>{{"/p/a.vxproj", "a", 1700000000}}),
         R"([{"path":"/p/a.vxproj","name":"a","openedAt":1700000000}])"},
    };
    // EXPECT lets the loop go on after a mismatch, so one run shows every record whose text
    // differs.
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// There are two ways to JSON, straight to text and through a value that is then written. Each
// record here goes both ways and the texts must be identical, so a rule added to one path has to
// be added to the other.
TEST(ReplyRecords, ValueFormMatchesText) {
    // JSON has no NaN. The progress key stays and holds null, which differs from an empty optional
    // of this record, whose key disappears.
    TaskProgress nan{"t1", "running", std::numeric_limits<double>::quiet_NaN(), "", std::nullopt, std::nullopt};
    EXPECT_EQ(vx::to_json_text(nan), R"({"taskId":"t1","state":"running","progress":null,"msg":""})");
    EXPECT_EQ(vx::json::write(vx::to_json_value(nan)), vx::to_json_text(nan));

    // Covers a nested record that is present next to an error that is not, so both paths must
    // agree on leaving the key out and on descending into the result.
    TaskProgress done{"t2", "done", 1.0, "完成", VideoInfo{"a.mp4", 1, 2, 3, 0.5}, std::nullopt};
    EXPECT_EQ(vx::json::write(vx::to_json_value(done)), vx::to_json_text(done));
    CleanupReport report{1, 2, 3};
    EXPECT_EQ(vx::json::write(vx::to_json_value(report)), vx::to_json_text(report));
}

// Builds a frame of one solid colour with three bytes a pixel in the order red, green, blue. The
// loop writes i + 1 and i + 2 without a check of its own, so the byte count must be a multiple of
// 3.
std::vector<uint8_t> frame(uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> f(ColorSampleGeometry::bytes);
    for (size_t i = 0; i < f.size(); i += 3) f[i] = r, f[i + 1] = g, f[i + 2] = b;
    return f;
}

TEST(ReplyRecords, ColorSampleOfFrames) {
    // Each pixel adds one to one bucket of each histogram, so a solid frame puts the full 57600
    // into a single bucket.
    constexpr uint32_t pixels = 320 * 180;
    auto black = color_sample_of_frame(frame(0, 0, 0));
    ASSERT_TRUE(black.has_value());
    // Pointers let one loop cover the four histograms without copying them.
    for (const auto* hist : {&black->r, &black->g, &black->b, &black->luma}) {
        EXPECT_EQ((*hist)[0], pixels);
        // ASSERT stops at the first wrong bucket and prints its index, instead of reporting up to
        // 255 failures per histogram.
        for (size_t v = 1; v < 256; ++v) ASSERT_EQ((*hist)[v], 0u) << v;
    }
    for (auto w : black->wave) EXPECT_EQ(w, 0u);
    // The value form must carry the arrays whole, zeros included: 256 luma buckets and 64 wave
    // bands.
    auto value = vx::to_json_value(*black);
    EXPECT_EQ(value["luma"].size(), 256u);
    EXPECT_EQ(value["wave"].size(), 64u);

    auto white = color_sample_of_frame(frame(255, 255, 255));
    ASSERT_TRUE(white.has_value());
    EXPECT_EQ(white->luma[255], pixels);  // 0.299 + 0.587 + 0.114 of 255, rounded, capped
    // 320 columns over 64 bands make 5 columns a band. The band's value is the sum of its columns'
    // mean luma, here 5 * 255 = 1275, so it goes beyond the range of a byte.
    EXPECT_EQ(white->wave[63], 5u * 255u);

    // Columns 0..4 pure red, the rest black: luma of red is 76 (76.245 rounded),
    // band 0 holds the mean of its five columns' sums.
    auto f = frame(0, 0, 0);
    // The offset 3 * (y * 320 + x) is the red byte of a pixel; row 1, column 2 gives 3 * 322 =
    // 966. Green and blue stay 0.
    for (size_t y = 0; y < 180; ++y)
        for (size_t x = 0; x < 5; ++x) f[3 * (y * 320 + x)] = 255;
    auto red = color_sample_of_frame(f);
    ASSERT_TRUE(red.has_value());
    // Five columns of 180 rows are 900 red pixels.
    EXPECT_EQ(red->r[255], 5u * 180u);
    EXPECT_EQ(red->luma[76], 5u * 180u);
    EXPECT_EQ(red->wave[0], 5u * 76u);
    // Column 5 is the first of band 1 and is black, so a band edge that is off by one column would
    // show up here.
    EXPECT_EQ(red->wave[1], 0u);

    // One byte less than a full frame gives no sample at all, not one computed from the pixels
    // that are there.
    f.pop_back();
    EXPECT_FALSE(color_sample_of_frame(f).has_value());
}

// Reading goes straight from text, so a failure carries its position, which is part of the
// compared message.
TEST(ReplyRecords, RecentProjectsReadBack) {
    struct Case {
        const char* text;
        // Stays 0 in the refused rows, where it is not looked at.
        size_t entries;
        const char* error;  // nullptr: reads
    } cases[] = {
        {"[]", 0, nullptr},
        {R"([["a","b",5]])", 1, nullptr},
        {R"([{"path":"a","name":"b","openedAt":5,"pinned":true}])", 1, nullptr},
        {R"([{"path":"a","name":"b"}])", 0, "missing field `openedAt` at line 1 column 24"},
        {R"([["a","b"]])", 0, "invalid length 2, expected struct RecentProject with 3 elements at line 1 column 10"},
        {R"(["a"])", 0, "invalid type: string \"a\", expected struct RecentProject at line 1 column 4"},
        {R"({"path":"a"})", 0, "invalid type: map, expected a sequence at line 1 column 0"},
    };
    // The columns mark where reading stopped. In the row without openedAt, column 24 is the
    // closing brace, the first point at which the field is known to be missing; for ["a"] it is 4,
    // the closing quote of the string; a map in place of the list is refused at column 0.
    for (const auto& c : cases) {
        auto got = vx::from_json_text<std::vector<RecentProject>>(c.text);
        if (!c.error) {
            ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
            EXPECT_EQ(got->size(), c.entries) << c.text;
        } else {
            ASSERT_FALSE(got.has_value()) << c.text;
            EXPECT_EQ(got.error(), c.error);
        }
    }
    // An entry may also be an array in the order path, name, openedAt. The table checks just the
    // count, so the field order is checked here.
    auto array_form = vx::from_json_text<std::vector<RecentProject>>(R"([["a","b",5]])");
    ASSERT_TRUE(array_form.has_value());
    // The extra parentheses keep the commas inside the braces from splitting the macro's argument.
    EXPECT_TRUE((*array_form)[0] == (RecentProject{"a", "b", 5}));

    // Round trip with a name outside ASCII and an opening time of 0, which must come back as 0 and
    // not count as missing.
    std::vector<RecentProject> list{{"/p/新.vxproj", "新", 1700000001}, {"/p/a", "a", 0}};
    auto back = vx::from_json_text<std::vector<RecentProject>>(vx::to_json_text(list));
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == list);
}

}  // namespace
}  // namespace vx::records
