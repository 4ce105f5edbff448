// Builder input → argv tables, and the pure pieces behind the commands
// (peaks folding, frame statistics, ffprobe JSON reading, hashes, names).
#include "vx/video/analysis.h"
#include "vx/video/concat.h"
#include "vx/video/concat_mux.h"
#include "vx/video/encoder.h"
#include "vx/video/probe.h"
#include "vx/video/specs.h"
#include "media_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace vx::app::video;
using Args = std::vector<std::string>;

// Checks that one quality number lands in whichever option the chosen encoder uses. A default
// EncoderStatus has no hardware encoder, so preferring hardware still yields libx264, and the
// nvenc status with prefer off does the same. The libx264 rows also pin the range: 0 becomes 1 and
// 60 becomes 51.
TEST(EncoderArgs, OneQualitySteersEveryRow) {
    EncoderStatus soft;
    EncoderStatus nv{true, "v", "h264_nvenc", true, {"h264_nvenc", "h264_qsv"}, true};
    EncoderStatus qsv{true, "v", "h264_qsv", true, {"h264_qsv"}, true};
    EncoderStatus amf{true, "v", "h264_amf", true, {"h264_amf"}, true};
    struct Case {
        const EncoderStatus* s;
        bool prefer;
        std::uint32_t q;
        Args want;
    } cases[] = {
        {&soft, true, 0, {"-c:v", "libx264", "-preset", "medium", "-crf", "1"}},
        {&soft, true, 23, {"-c:v", "libx264", "-preset", "medium", "-crf", "23"}},
        {&soft, true, 60, {"-c:v", "libx264", "-preset", "medium", "-crf", "51"}},
        {&nv, true, 20, {"-c:v", "h264_nvenc", "-preset", "p5", "-rc", "vbr", "-cq", "20", "-b:v", "0"}},
        {&nv, false, 20, {"-c:v", "libx264", "-preset", "medium", "-crf", "20"}},
        {&qsv, true, 30, {"-c:v", "h264_qsv", "-preset", "medium", "-global_quality", "30"}},
        {&amf, true, 18, {"-c:v", "h264_amf", "-rc", "cqp", "-qp_i", "18", "-qp_p", "18"}},
    };
    // The argument lists are compared whole, so a changed order of options fails as well as a
    // changed value.
    for (auto& c : cases) EXPECT_EQ(encoder_args_for(*c.s, c.prefer, c.q), c.want) << c.s->codec << " " << c.q;
}

TEST(BuilderArgs, PeaksProxyBlackClipAndMux) {
    // The start time stands before -i, which makes ffmpeg seek in the input instead of decoding
    // and discarding the first 2.5 seconds.
    EXPECT_EQ(audio_peaks_args({"/m/a.mp4", 2.5, std::nullopt, std::nullopt}),
              (Args{"-v", "error", "-ss", "2.500", "-i", "/m/a.mp4", "-vn", "-ac", "1", "-ar", "8000", "-f", "s16le", "-"}));
    // A zero start and a negative length each leave their option out. The "./" in front keeps
    // ffmpeg from reading a name that begins with a dash as an option.
    EXPECT_EQ(audio_peaks_args({"-a.mp4", 0.0, -1.0, 20}),
              (Args{"-v", "error", "-i", "./-a.mp4", "-vn", "-ac", "1", "-ar", "8000", "-f", "s16le", "-"}));
    EXPECT_EQ(audio_peaks_args({"/a.mp4", std::nullopt, 3.0, std::nullopt}),
              (Args{"-v", "error", "-i", "/a.mp4", "-vn", "-ac", "1", "-ar", "8000", "-t", "3.000", "-f", "s16le", "-"}));

    // The limit applies to the longer side: width for landscape, height otherwise. min() prevents
    // enlarging a smaller source, and -2 derives the other side from the aspect ratio as an even
    // number, which yuv420p with libx264 needs.
    EXPECT_EQ(proxy_args("/v/in.mov", 720, "/c/out.mp4"),
              (Args{"-y", "-i", "/v/in.mov", "-vf",
                    "scale='if(gt(iw,ih),min(720,iw),-2)':'if(gt(iw,ih),-2,min(720,ih))'", "-c:v", "libx264",
                    "-preset", "veryfast", "-crf", "26", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k",
                    "-movflags", "+faststart", "/c/out.mp4"}));
    // Requests are held between 240 and 1920, and an absent one means 720.
    for (auto [in, want] : {std::pair<std::optional<std::uint32_t>, std::uint32_t>{100, 240}, {4000, 1920},
                            {std::nullopt, 720}, {1000, 1000}})
        EXPECT_EQ(proxy_width(in), want);

    Args enc{"-c:v", "libx264", "-preset", "medium", "-crf", "20"};
    auto black = black_clip_args({2.5, "o", 1080, 1920, 30, {}, {}, {}}, enc, "/o/b.mp4");
    EXPECT_EQ(black, (Args{"-y", "-f", "lavfi", "-i", "color=c=black:s=1080x1920:r=30:d=2.500", "-f", "lavfi", "-i",
                           "anullsrc=r=44100:cl=stereo", "-c:v", "libx264", "-preset", "medium", "-crf", "20",
                           "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "192k", "-shortest", "-movflags",
                           "+faststart", "/o/b.mp4"}));
    struct Case {
        BlackClip c;
        std::string source;
    } clamps[] = {
        {{0, "o", 0, 8, 0, {}, {}, {}}, "color=c=black:s=16x16:r=1:d=0.100"},
        {{1, "o", 1081, 99999, 500, {}, {}, {}}, "color=c=black:s=1082x7680:r=120:d=1.000"},
    };
    // Element 4 is the lavfi source, after -y, -f, lavfi and -i. Odd sizes go up to the next even
    // number (1081 to 1082), and sizes, rate and duration are held to their limits: a rate of 0
    // becomes 1 and 500 becomes 120.
    for (auto& c : clamps) EXPECT_EQ(black_clip_args(c.c, enc, "x").at(4), c.source);
    auto with_rate = black_clip_args({1, "o", 64, 64, 25, 18, std::string("96k"), 48000}, enc, "x");
    // Nine input arguments, six from enc and four for pixel format and audio codec come first, so
    // the audio bitrate starts at index 19. Inserting an option before it shifts this window.
    EXPECT_EQ(Args(with_rate.begin() + 19, with_rate.begin() + 24), (Args{"-b:a", "96k", "-ar", "48000", "-shortest"}));

    // The explicit maps take picture from the first file and sound from the second, so any sound
    // already in the video is left out. The picture is copied without re-encoding.
    EXPECT_EQ(mux_audio_args("/v.mp4", "/a.wav", "/o.mp4"),
              (Args{"-y", "-i", "/v.mp4", "-i", "/a.wav", "-map", "0:v:0", "-map", "1:a:0", "-c:v", "copy", "-c:a",
                    "aac", "-shortest", "-movflags", "+faststart", "/o.mp4"}));
}

TEST(BuilderArgs, TransitionGraphsOfTheWorkedExamples) {
    // Passing every accepted name keeps the expected graphs independent of the transitions the
    // installed ffmpeg offers.
    std::set<std::string> all(accepted_transitions().begin(), accepted_transitions().end());
    auto clip = [](double d) { return XfadeClip{d, true, 128, 72}; };
    // Two clips, 4.2 s then 3 s, dissolve 0.8 s: the transition starts where clip 0 ends.
    auto two = xfade_graph({clip(4.2), clip(3)}, {{"dissolve", 0.8}}, 25, 48000, all);
    ASSERT_TRUE(two);
    // Clip 0 is lengthened by 0.8 s of its cloned last frame, and the dissolve uses up that
    // padding. No clip time is lost to the overlap, so the total stays 4.2 + 3 = 7.2 s and the
    // sound can be joined by a plain concat without drifting from the picture.
    EXPECT_EQ(two->graph,
              "[0:v]trim=duration=4.200000,setpts=PTS-STARTPTS,fps=25,settb=AVTB,"
              "tpad=stop_mode=clone:stop_duration=0.800000[c0];"
              "[0:a]aformat=sample_rates=48000:channel_layouts=stereo,atrim=duration=4.200000,"
              "apad=whole_dur=4.200000,asetpts=PTS-STARTPTS[a0];"
              "[1:v]trim=duration=3.000000,setpts=PTS-STARTPTS,fps=25,settb=AVTB[c1];"
              "[1:a]aformat=sample_rates=48000:channel_layouts=stereo,atrim=duration=3.000000,"
              "apad=whole_dur=3.000000,asetpts=PTS-STARTPTS[a1];"
              "[c0][c1]xfade=transition=dissolve:duration=0.800:offset=4.200[v1];"
              "[a0][a1]concat=n=2:v=0:a=1[aout]");
    EXPECT_EQ(two->video_label, "[v1]");
    EXPECT_DOUBLE_EQ(two->total, 7.2);

    // Cuts out each xfade filter from its name up to the "[" of its output label, so the cases
    // below can compare names, lengths and offsets without repeating whole graphs.
    auto xfades = [](const std::string& g) {
        std::vector<std::string> out;
        for (auto at = g.find("xfade="); at != std::string::npos; at = g.find("xfade=", at + 1))
            out.push_back(g.substr(at, g.find('[', at) - at));
        return out;
    };
    // Offsets are running sums of clip lengths, 5 then 10 for three 5 s clips, whatever the
    // transitions last. Names are case-sensitive, so "Fade" falls back to fadeblack, and a length
    // of 0 is raised to 0.1 s. Beside a 1 s clip at 25 fps the limit is 1 - 1/25 = 0.96 s.
    struct Case {
        std::string name;
        std::vector<XfadeClip> clips;
        std::vector<vx::records::TransitionSpec> tr;
        std::vector<std::string> want;
    } cases[] = {
        {"three 5 s clips", {clip(5), clip(5), clip(5)}, {{"fade", 1.0}, {"wipeleft", 0.5}},
         {"xfade=transition=fade:duration=1.000:offset=5.000", "xfade=transition=wipeleft:duration=0.500:offset=10.000"}},
        {"unknown name and zero length", {clip(5), clip(5), clip(5)}, {{"fade", 1.0}, {"Fade", 0}},
         {"xfade=transition=fade:duration=1.000:offset=5.000", "xfade=transition=fadeblack:duration=0.100:offset=10.000"}},
        {"long transition capped at 3 s", {clip(8), clip(8)}, {{"fade", 10}},
         {"xfade=transition=fade:duration=3.000:offset=8.000"}},
        {"rounded to thousandths", {clip(5), clip(5)}, {{"fadeblack", 1.23456}},
         {"xfade=transition=fadeblack:duration=1.235:offset=5.000"}},
        {"limited to the shorter neighbour minus a frame", {clip(5), clip(1)}, {{"fade", 2}},
         {"xfade=transition=fade:duration=0.960:offset=5.000"}},
    };
    for (auto& c : cases) {
        auto p = xfade_graph(c.clips, c.tr, 25, 48000, all);
        ASSERT_TRUE(p) << c.name;
        EXPECT_EQ(xfades(p->graph), c.want) << c.name;
    }
    // A clip too short for any transition is refused, not dropped.
    auto bad = xfade_graph({clip(0.1), clip(5)}, {{"fade", 3}}, 25, 48000, all);
    ASSERT_FALSE(bad);
    // The message counts clips from 1, so the first clip is named as 1.
    EXPECT_NE(bad.error().find("片段 1"), std::string::npos);
    // A part without sound gets silence of its own length.
    auto silent = xfade_graph({clip(2), XfadeClip{2, false, 128, 72}}, {{"fade", 0.5}}, 25, 48000, all);
    ASSERT_TRUE(silent);
    EXPECT_NE(silent->graph.find("anullsrc=r=48000:cl=stereo,atrim=duration=2.000000"), std::string::npos);
}

// The outcome depends on the ffmpeg installed here. Each result must be a transition it has, but
// the exact replacement is checked only for names it lacks. The entry " fade" shows that names are
// not trimmed before the lookup.
TEST(TransitionNames, MissingOnesMapToTheNearestAvailable) {
    std::set<std::string> here = available_transitions();
    ASSERT_TRUE(here.contains("fade"));
    struct Case {
        std::string in, want;
    } cases[] = {{"coverleft", "slideleft"}, {"revealdown", "slidedown"}, {"hrwind", "wiperight"},
                 {"vuwind", "wipeup"},       {"dissolve", "dissolve"},    {"", "fadeblack"},
                 {" fade", "fadeblack"},     {"xyz", "fadeblack"}};
    for (auto& c : cases) {
        std::string got = transition_name(c.in, here);
        EXPECT_TRUE(here.contains(got)) << c.in;
        if (!here.contains(c.in)) {
            EXPECT_EQ(got, c.want) << c.in;
        }
    }
}

TEST(ConcatList, QuotesAbsolutePathsAndRefusesControlCharacters) {
    auto t = concat_list_text({"/v/it's.mp4", "/v/a b\\c.mp4"});
    ASSERT_TRUE(t);
    // Inside the quotes a backslash stays as it is, but a single quote has to close the string,
    // appear escaped, and open it again.
    EXPECT_EQ(*t, "file '/v/it'\\''s.mp4'\nfile '/v/a b\\c.mp4'\n");
    auto rel = concat_list_text({"x.mp4"});
    ASSERT_TRUE(rel);
    // Relative names are made absolute against the current directory, since the concat demuxer
    // would otherwise resolve them against the list file's folder.
    EXPECT_EQ(*rel, "file '" + (std::filesystem::current_path() / "x.mp4").string() + "'\n");
    // A newline would end this entry and begin a second file line, so the path is refused as a
    // whole.
    auto nl = concat_list_text({"/v/a.mp4\nfile '/etc/passwd'"});
    ASSERT_FALSE(nl);
    EXPECT_TRUE(nl.error().starts_with("路径含有控制字符: "));
}

TEST(Peaks, FoldingRules) {
    // Packs samples low byte first, the s16le layout that audio_peaks_args asks ffmpeg for.
    auto le = [](std::vector<int16_t> v) {
        std::string s;
        for (auto x : v) {
            s.push_back(static_cast<char>(x & 0xFF));
            s.push_back(static_cast<char>((x >> 8) & 0xFF));
        }
        return s;
    };
    // Empty input still gives the full number of buckets, all zero.
    EXPECT_EQ(fold_peaks("", 16), std::vector<float>(16, 0.0f));
    // Three samples spread over 16 buckets are repeated: bucket 0 reads 16384 / 32768 = 0.5,
    // bucket 6 falls on the second sample and bucket 15 on the last.
    auto three = fold_peaks(le({16384, -32768, 0}), 16);
    ASSERT_EQ(three.size(), 16u);
    EXPECT_FLOAT_EQ(three[0], 0.5f);   // each bucket covers at least one sample
    EXPECT_FLOAT_EQ(three[6], 1.0f);   // -32768 gives exactly 1.0
    EXPECT_FLOAT_EQ(three[15], 0.0f);
    EXPECT_EQ(fold_peaks(le({8192}) + "\x7f", 16)[15], 0.25f);  // a trailing odd byte is ignored
}

TEST(FfprobeJson, FieldsKindAndRates) {
    auto doc = vx::json::parse(R"({"streams":[{"codec_type":"audio","codec_name":"aac","channels":2},
        {"codec_type":"video","codec_name":"h264","width":1920.0,"height":1080,"r_frame_rate":"24000/1001"},
        {"codec_type":"video","codec_name":"png","width":1,"height":1}],"format":{"duration":"12.5"}})");
    ASSERT_TRUE(doc);
    // Two video streams are present; the height of 1080 shows that the first one supplies the
    // facts, not the 1x1 png after it.
    auto m = parse_ffprobe_json("/a/clip.mp4", *doc);
    EXPECT_EQ(m.kind, "video");
    EXPECT_EQ(m.width, 0u);  // a fractional number is not a width
    EXPECT_EQ(m.height, 1080u);
    EXPECT_NEAR(m.fps, 23.976, 0.001);
    EXPECT_EQ(m.audioChannels, 2u);
    EXPECT_DOUBLE_EQ(m.durationSec, 12.5);
    // The same streams give "image" here, so an image extension, in either letter case, outweighs
    // what ffprobe lists.
    EXPECT_EQ(parse_ffprobe_json("x.PNG", *doc).kind, "image");
    EXPECT_EQ(parse_ffprobe_json("x.wav", vx::json::parse(R"({"streams":[{"codec_type":"audio"}]})").value()).kind, "audio");
    // The duration is a JSON number here, not text as in the document above, and it reads as 0.
    EXPECT_EQ(parse_ffprobe_json("x", vx::json::parse(R"({"format":{"duration":3}})").value()).durationSec, 0);
    // A zero denominator gives 0 instead of a NaN from the division.
    for (auto [t, want] : {std::pair{"30000/1001", 30000.0 / 1001}, {"25/1", 25.0}, {"25", 25.0}, {"0/0", 0.0}})
        EXPECT_DOUBLE_EQ(parse_frame_rate(t), want) << t;
    for (auto [p, want] : {std::pair{"photo.JPG", true}, {"clip.tar.gif", true}, {"clips.v2/take", false}})
        EXPECT_EQ(is_image_path(p), want) << p;
    auto j = vx::to_json_value(m);
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    // Comparing vectors pins the order of the keys as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "kind", "durationSec", "width", "height", "fps", "hasAudio",
                                              "videoCodec", "audioCodec", "audioChannels"}));
}

TEST(CacheNames, CoverKeys) {
    // Times 0.4 ms apart share one cover file.
    EXPECT_EQ(cover_path("/v/a.mp4", 1.0004), cover_path("/v/a.mp4", 1.0));
    // Negative and NaN times end in the same name, so neither makes a cover of its own.
    EXPECT_EQ(cover_path("/v/a.mp4", -3), cover_path("/v/a.mp4", std::nan("")));
    // The path goes into the name as written; two spellings of one file get separate covers.
    EXPECT_NE(cover_path("/v/a.mp4", 1), cover_path("/v/./a.mp4", 1));
    EXPECT_TRUE(vx::app::video::testing::generated_name(cover_path("/v/a.mp4", 1).filename().string(), "c_", 16, ".jpg"));
}

TEST(OutputPaths, TempOutputPathRules) {
    auto dir = std::filesystem::temp_directory_path();
    auto gen = [](const std::filesystem::path& p) {
        return vx::app::video::testing::generated_name(p.string(), "timeline_part_", 8, ".mp4");
    };
    auto in_dir = temp_output_path(dir.string());
    EXPECT_EQ(in_dir.parent_path(), dir);
    EXPECT_TRUE(gen(in_dir.filename()));
    EXPECT_EQ(temp_output_path("clip.mp4"), video_output_dir() / "clip.mp4");
    EXPECT_EQ(temp_output_path("parts/clip.mp4"), std::filesystem::path("parts/clip.mp4"));
    // Without an extension the missing path is taken as a folder, and the part file is placed
    // inside it.
    EXPECT_EQ(temp_output_path("/no/such/new").parent_path(), std::filesystem::path("/no/such/new"));
    // The whole returned path is matched, so an empty output must give a bare generated name with
    // no folder in front.
    EXPECT_TRUE(gen(temp_output_path("")));
}
