// The video tools on real media made with lavfi, results checked with ffprobe.
#include "vx/video/analysis.h"
#include "vx/video/concat.h"
#include "vx/video/concat_mux.h"
#include "vx/video/encoder.h"
#include "vx/video/video_messages.h"
#include "vx/video/probe.h"
#include "vx/video/specs.h"
#include "media_fixtures.h"
#include "vx/file.h"
#include "vx/paths.h"
#include "vx/testing/test_home.h"

#include <gtest/gtest.h>

#include <fmt/format.h>


namespace fs = std::filesystem;
using namespace vx::app::video;
using namespace vx::app::video::testing;

namespace {
// A data home of its own per test.
struct Home {
    // Tests put their sources under its root, while the tools write generated files under its data
    // home, so runs do not meet each other's files.
    vx::testing::TestHome home;
    // Creates the folder as well as naming it; asking again for one that exists is no error.
    fs::path dir(const char* name) const {
        fs::path d = home.root() / name;
        fs::create_directories(d);
        return d;
    }
};
}  // namespace

// Compares the detected encoder with what the status itself lists, so the test holds on machines
// with and without hardware encoders.
TEST(Encoder, DetectsWhatThisFfmpegOffers) {
    const auto& s = encoder_status();
    EXPECT_TRUE(s.found);
    EXPECT_TRUE(s.version.starts_with("ffmpeg version ")) << s.version;
    // The first candidate wins; libx264 is the fallback for an empty list.
    EXPECT_EQ(s.codec, s.candidates.empty() ? "libx264" : s.candidates.front());
    // The preference is shared state, not an argument: it changes what the following status and
    // argument calls answer. With it off the arguments are fixed and can be compared whole.
    set_prefer_hardware_encoder(false);
    EXPECT_EQ(commands::ffmpeg_status()["preferHardware"], false);
    EXPECT_EQ(video_encoder_args(23), (std::vector<std::string>{"-c:v", "libx264", "-preset", "medium", "-crf", "23"}));
    set_prefer_hardware_encoder(true);
    // The order of the keys is part of the answer, with "found" first.
    EXPECT_EQ(commands::ffmpeg_status().begin().key(), "found");
}

// Probes one file of each kind, then paths that must be refused with an exact message.
TEST(Probe, VideoAudioImageAndMissing) {
    Home h;
    auto d = h.dir("m");
    auto clip = make_clip(d / "c.mp4", 2);
    // Uncompressed sound has no codec padding, so its length can be held to 0.01 s, against 0.05 s
    // for the clip.
    make_media({"-f", "lavfi", "-i", "sine=r=8000:d=1.5", "-c:a", "pcm_s16le", (d / "s.wav").string()});
    make_media({"-f", "lavfi", "-i", "color=c=red:s=32x16", "-frames:v", "1", (d / "p.png").string()});

    auto v = probe_media(clip.string());
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->kind, "video");
    EXPECT_EQ(v->width, 128u);
    EXPECT_EQ(v->height, 72u);
    EXPECT_DOUBLE_EQ(v->fps, 25);
    EXPECT_NEAR(v->durationSec, 2.0, 0.05);
    EXPECT_TRUE(v->hasAudio);
    EXPECT_EQ(v->videoCodec, "h264");
    EXPECT_EQ(v->audioChannels, 2u);

    auto a = probe_media((d / "s.wav").string());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->kind, "audio");
    // Absent, not an empty string, when there is no picture.
    EXPECT_EQ(a->videoCodec, std::nullopt);
    EXPECT_NEAR(a->durationSec, 1.5, 0.01);

    auto p = probe_media((d / "p.png").string());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->kind, "image");
    EXPECT_EQ(p->width, 32u);

    const std::string gone = (d / "gone.mp4").string();
    EXPECT_EQ(probe_media(gone).error(), "文件不存在: " + gone);
    // The same missing file gets different wording here than from probe_media one line up.
    EXPECT_EQ(commands::probe_video_duration(gone).error(), "视频文件不存在: " + gone);
    EXPECT_NEAR(commands::probe_video_duration(clip.string())->get<double>(), 2.0, 0.05);
    // A web address is refused for its form, with the whole address in the message, instead of
    // being reported as a missing file.
    EXPECT_EQ(probe_media("http://127.0.0.1:9/a.mp4").error(), "只支持本地文件，不支持网址或协议: http://127.0.0.1:9/a.mp4");
}

// Files ffprobe runs on but cannot read fail with its reason, as a missing
// one fails, instead of answering a 0×0 picture; a picture whose size it
// could not read fails even when ffprobe says nothing.
TEST(Probe, UnreadableFilesFailWithTheProbesReason) {
    Home h;
    auto d = h.dir("m");
    auto clip = make_clip(d / "c.mp4", 1);
    make_media({"-f", "lavfi", "-i", "color=c=red:s=32x16", "-frames:v", "1", (d / "p.png").string()});
    make_media({"-f", "lavfi", "-i", "testsrc2=s=320x240", "-frames:v", "1", (d / "p.webp").string()});
    // Whole files are read so that the cases can cut them. The first 40 bytes of the PNG hold its
    // signature (8) and header chunk (25), size included, and stop 7 bytes into the next chunk.
    const std::string mp4 = vx::read_file(clip).value(), png = vx::read_file(d / "p.png").value(),
                      webp = vx::read_file(d / "p.webp").value();
    struct Case {
        const char* name;
        std::string bytes;
        // When set, the whole error must match; when empty, only its prefix is checked.
        std::string reason;  // "" any
    } cases[] = {
        {"empty.mp4", "", "Invalid data found when processing input"},
        {"garbage.mp4", std::string(5000, '\x5a'), "Invalid data found when processing input"},
        {"text.mov", "hello, this is not a film\n", "Invalid data found when processing input"},
        {"cut.mp4", mp4.substr(0, mp4.size() / 3), ""},
        {"cut.png", png.substr(0, 40), ""},
        // ffprobe exits 0 on these without a word, with a 0×0 stream.
        {"cut64.webp", webp.substr(0, 64), std::string(msg::kProbeNoPictureSize)},
        {"half.webp", webp.substr(0, webp.size() / 2), std::string(msg::kProbeNoPictureSize)},
    };
    for (const auto& c : cases) {
        const fs::path f = d / c.name;
        ASSERT_TRUE(vx::write_file(f, c.bytes));
        auto r = probe_media(f.string());
        // A wrong success prints the size that was read, which tells a 0x0 answer from a real one.
        ASSERT_FALSE(r) << c.name << ": " << r->width << "x" << r->height;
        // The path stands between the fixed text and an opening full-width bracket; the reason
        // follows and the bracket is closed after it.
        const std::string prefix = "无法读取媒体文件: " + f.string() + "（";
        EXPECT_TRUE(r.error().starts_with(prefix)) << r.error();
        if (!c.reason.empty()) {
            EXPECT_EQ(r.error(), prefix + c.reason + "）");
        }
    }
}

TEST(Probe, MetadataCannotFakeTheDuration) {
    Home h;
    auto out = h.dir("m") / "meta.mkv";
    // The title imitates the line in which ffmpeg reports a file's length. A search for the first
    // such text would find 99 hours.
    make_media({"-f", "lavfi", "-i", "testsrc2=s=64x48:d=2", "-metadata", "title=Duration: 99:00:00.00, start: 0",
                "-c:v", "ffv1", out.string()});
    auto d = probe_duration_by_ffmpeg(out.string());
    ASSERT_TRUE(d) << d.error();
    EXPECT_NEAR(*d, 2.0, 0.05);
}

TEST(Peaks, OneHourOf8kHzSine) {
    Home h;
    auto wav = h.dir("m") / "hour.wav";
    // lavfi's sine has amplitude 1/8: every bucket's peak is 4096/32768.
    make_media({"-f", "lavfi", "-i", "sine=f=440:r=8000:d=3600", "-c:a", "pcm_s16le", wav.string()});
    // 1200 buckets are asked for and 1024 come back, the upper bound. Each covers 28,800,000 /
    // 1024 = 28125 samples, and a 440 Hz wave takes about 18, so each bucket holds many full waves
    // and reaches the peak.
    auto p = audio_peaks({wav.string(), std::nullopt, std::nullopt, 1200});
    ASSERT_TRUE(p) << p.error();
    ASSERT_EQ(p->size(), 1024u);
    for (float v : *p) EXPECT_NEAR(v, 0.125f, 0.002f);
    // Two seconds from second 10, with no count given, which yields 160 values.
    auto part = audio_peaks({wav.string(), 10.0, 2.0, std::nullopt});
    ASSERT_EQ(part->size(), 160u);
    EXPECT_NEAR((*part)[80], 0.125f, 0.002f);
}

TEST(Peaks, SilenceUnreadableAndMissing) {
    Home h;
    auto d = h.dir("m");
    auto silent = d / "v.mp4";
    make_media({"-f", "lavfi", "-i", "testsrc2=s=64x48:d=1", "-c:v", "libx264", "-preset", "ultrafast", silent.string()});
    vx::testing::write_file(d / "junk.mp4", "not media at all");
    // A film without sound and a file that is no media get the same answer, silence instead of an
    // error. Five buckets are asked for and 16 come back, the lower bound.
    for (auto f : {silent, d / "junk.mp4"}) {
        auto p = audio_peaks({f.string(), std::nullopt, std::nullopt, 5});
        ASSERT_TRUE(p) << f;
        EXPECT_EQ(*p, std::vector<float>(16, 0.0f));
    }
    // Only a missing file is an error here.
    EXPECT_EQ(audio_peaks({(d / "x.mp4").string(), {}, {}, {}}).error(), "文件不存在: " + (d / "x.mp4").string());
}

TEST(Frames, AnalysisCoverAndBeyondTheEnd) {
    Home h;
    auto d = h.dir("m");
    auto white = d / "white.mkv";
    // ffv1 is lossless and bgr0 keeps full-range colour, so white stays 255 and the counts below
    // can be compared exactly.
    make_media({"-f", "lavfi", "-i", "color=c=white:s=64x36:r=10:d=1", "-c:v", "ffv1", "-pix_fmt", "bgr0", white.string()});
    auto s = analyze_frame(white.string(), 0.5);
    ASSERT_TRUE(s) << s.error();
    // White lands in the last of the brightness bins.
    EXPECT_EQ(s->luma[255], 57600u);
    EXPECT_EQ(s->wave[10], 1275u);
    // The clip lasts 1 s. The message gives the time asked for with two decimals.
    EXPECT_EQ(analyze_frame(white.string(), 30).error(), "无法从 30.00s 截取画面（可能超出视频时长）");

    auto clip = make_clip(d / "c.mp4", 2);
    auto c = cover_frame(clip.string(), 1.0);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(fs::path(*c).parent_path(), vx::paths::data_home_dir() / "output" / "covers");
    EXPECT_EQ(probe(*c).width, 160);
    // 0.4 ms apart counts as the same moment, so both calls name one file.
    auto again = cover_frame(clip.string(), 1.0004);
    EXPECT_EQ(*again, *c);
    EXPECT_EQ(cover_frame(clip.string(), 60).error(), std::string(msg::kCoverNoImage));
    // Runs after the failed request at 60 s too, so it covers what that one might have left.
    for (auto& e : fs::directory_iterator(fs::path(*c).parent_path()))
        EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos);
}

// Checks the scaling for a wide and a tall clip, the reuse of a finished proxy, and the inputs for
// which none is made.
TEST(Proxy, BoundsTheLongerSideAndReusesTheFile) {
    Home h;
    auto d = h.dir("m");
    auto wide = make_clip(d / "my:clip?.mp4", 1, 640, 360);
    auto tall = make_clip(d / "tall.mp4", 1, 180, 320);
    auto p = ensure_video_proxy(wide.string(), 240);
    ASSERT_TRUE(p) << p.error();
    const std::string pname = fs::path(*p).filename().string();
    // Colon and question mark each become an underscore, and one more separates the name from what
    // follows: "my:clip?" gives "my_clip__".
    EXPECT_TRUE(pname.starts_with("my_clip__") && pname.ends_with("_240.mp4")) << pname;
    EXPECT_EQ(fs::path(*p).parent_path(), h.home.data_home() / "cache" / "proxy");
    auto pw = probe(*p);
    EXPECT_EQ(pw.width, 240);
    // 360 × 240 / 640 = 135, taken up to the even 136.
    EXPECT_EQ(pw.height, 136);
    // Here the height is the longer side, so the bound applies to it.
    auto t = ensure_video_proxy(tall.string(), 240);
    ASSERT_TRUE(t);
    EXPECT_EQ(probe(*t).height, 240);
    auto mtime = fs::last_write_time(*p);
    EXPECT_EQ(*ensure_video_proxy(wide.string(), 240), *p);
    // An equal path alone could hide a second encode; the unchanged write time rules that out.
    EXPECT_EQ(fs::last_write_time(*p), mtime);
    EXPECT_EQ(ensure_video_proxy((d / "p.png").string(), {}).error(), "视频文件不存在: " + (d / "p.png").string());
    // The file holds one letter, not a picture, yet its path comes back unchanged: the .png name
    // decides, without decoding.
    vx::testing::write_file(d / "p.png", "x");
    EXPECT_EQ(*ensure_video_proxy((d / "p.png").string(), {}), (d / "p.png").string());
}

TEST(Concat, JoinsByCopyAndCleansUp) {
    Home h;
    auto d = h.dir("m");
    // An apostrophe and a space in the name test the quoting in ffmpeg's concat list, where names
    // stand in single quotes.
    auto a = make_clip(d / "it's a.mp4", 1);
    auto b = make_clip(d / "b.mp4", 2);
    // Without an output name a file with a generated name is made in the data home's output
    // folder.
    auto out = concat_videos({a.string(), b.string()}, std::nullopt);
    ASSERT_TRUE(out) << out.error();
    fs::path o(*out);
    EXPECT_EQ(o.parent_path(), h.home.data_home() / "output");
    EXPECT_TRUE(generated_name(o.filename().string(), "timeline_", 8, ".mp4"));
    EXPECT_NEAR(probe(o).video, 3.0, 0.1);
    for (auto& e : fs::directory_iterator(o.parent_path())) EXPECT_EQ(e.path(), o);  // no list, no temp left

    EXPECT_EQ(concat_videos({}, {}).error(), "至少需要 1 个片段");
    // The first clip exists and the second does not: the message names the one at fault.
    EXPECT_EQ(concat_videos({a.string(), (d / "x.mp4").string()}, {}).error(),
              "片段文件不存在: " + (d / "x.mp4").string());
    // A single clip is enough, unlike for transitions.
    auto named = concat_videos({a.string()}, (d / "one.mp4").string());
    ASSERT_TRUE(named);
    EXPECT_EQ(*named, (d / "one.mp4").string());
    // An output name ffmpeg cannot pick a format for: its failure comes back
    // and nothing is left under the name or beside it.
    auto bad = concat_videos({a.string()}, (d / "out" / "noext").string());
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("ffmpeg concat 失败: ")) << bad.error();
    // The test never made this folder, so the call did; it may stay, but empty.
    EXPECT_TRUE(fs::is_empty(d / "out"));
}

TEST(Mux, SoundOfTheAudioFileUnderThePicture) {
    Home h;
    auto d = h.dir("m");
    auto v = make_clip(d / "v.mp4", 2);  // has its own stereo sound
    // Mono and 3 s long, against the clip's stereo and 2 s, so the checks can tell which sound was
    // used and which input set the picture's length.
    make_media({"-f", "lavfi", "-i", "sine=r=22050:d=3", "-ac", "1", (d / "mono.wav").string()});
    // A bare file name is placed in the output folder.
    auto out = mux_audio(v.string(), (d / "mono.wav").string(), "joint.mp4");
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, (h.home.data_home() / "output" / "joint.mp4").string());
    auto p = probe(*out);
    EXPECT_EQ(p.streams, 2);
    EXPECT_EQ(p.channels, 1);
    EXPECT_NEAR(p.video, 2.0, 0.1);
    // Both inputs are missing and the video is reported, so it is checked first.
    EXPECT_EQ(mux_audio((d / "x").string(), (d / "y").string(), {}).error(), "视频文件不存在: " + (d / "x").string());
    EXPECT_EQ(mux_audio(v.string(), (d / "y").string(), {}).error(), "音频文件不存在: " + (d / "y").string());
}

TEST(BlackClip, LengthSizeAndStreams) {
    Home h;
    auto d = h.dir("m");
    auto out = make_black_clip({1.5, (d / "b.mp4").string(), 101, 60, 25, {}, {}, 48000});
    ASSERT_TRUE(out) << out.error();
    auto p = probe(*out);
    EXPECT_EQ(p.width, 102);  // even, so yuv420p encoders accept it
    EXPECT_EQ(p.height, 60);
    EXPECT_NEAR(p.video, 1.5, 0.04);
    EXPECT_EQ(p.acodec, "aac");
    // An existing folder as the output means a generated name inside it.
    auto gen = make_black_clip({0.5, d.string(), 64, 64, 10, {}, {}, {}});
    ASSERT_TRUE(gen);
    EXPECT_TRUE(generated_name(fs::path(*gen).filename().string(), "timeline_part_", 8, ".mp4"));
    // Aims at the good file made above with a rate ffmpeg cannot parse. The old 1.5 s must still
    // be measured below, not the 0.5 s asked for here.
    auto bad = make_black_clip({0.5, (d / "b.mp4").string(), 64, 64, 10, {}, std::string("lots"), {}});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("生成黑屏片段失败: ")) << bad.error();
    EXPECT_TRUE(fs::exists(d / "b.mp4"));  // the earlier good file was not touched by the failed run
    EXPECT_NEAR(probe(d / "b.mp4").video, 1.5, 0.04);

    // An output folder named like an option reaches ffmpeg as "./-rf/...".
    const fs::path before = fs::current_path();
    // The working directory belongs to the whole process. It is restored straight after the call,
    // before an ASSERT could leave the test early.
    fs::current_path(d);
    fs::create_directory("-rf");
    auto dashed = make_black_clip({0.5, "-rf", 64, 64, 10, {}, {}, {}});
    fs::current_path(before);
    ASSERT_TRUE(dashed) << dashed.error();
    EXPECT_TRUE(dashed->starts_with("./-rf/timeline_part_")) << *dashed;
    // The result is relative to the folder that was current during the call, so it is joined to
    // `d` here.
    EXPECT_NEAR(probe(d / *dashed).video, 0.5, 0.04);
}

TEST(Transitions, ThreeTwoSecondClipsLastSixSecondsForEveryName) {
    Home h;
    auto d = h.dir("m");
    std::vector<std::string> parts;
    for (int i = 0; i < 3; ++i) parts.push_back(make_clip(d / fmt::format("c{}.mp4", i), 2).string());
    const double frame = 1.0 / 25;
    // Goes through the accepted names themselves, so a newly accepted one is tested without a
    // change here. Each round writes over the same file.
    for (const auto& name : accepted_transitions()) {
        TransitionJoin j{parts, {}, {{name, 0.5}, {name, 1.0}}, (d / "x.mp4").string(), 30, {}, {}};
        auto out = concat_with_transitions(j);
        ASSERT_TRUE(out) << name << ": " << out.error();
        auto p = probe(*out);
        EXPECT_NEAR(p.video, 6.0, frame) << name;
        EXPECT_NEAR(p.audio, 6.0, frame) << name;
    }
}

TEST(Transitions, ChecksComeFirstAndFailuresLeaveNoOutput) {
    Home h;
    auto d = h.dir("m");
    auto a = make_clip(d / "a.mp4", 1);
    auto b = make_clip(d / "b.mp4", 1, 64, 48);
    EXPECT_EQ(concat_with_transitions({{a.string()}, {}, {}, "o.mp4", {}, {}, {}}).error(), "转场拼接至少需要 2 个片段");
    // Two clips have one seam, but two transitions are given.
    EXPECT_EQ(concat_with_transitions({{a.string(), a.string()}, {}, {{"fade", 1}, {"fade", 1}}, "o.mp4", {}, {}, {}})
                  .error(),
              "转场数量与片段数不匹配");
    // Different sizes are scaled to the first clip's; sound without audio is silence.
    auto silent = d / "silent.mp4";
    make_media({"-f", "lavfi", "-i", "testsrc2=s=128x72:r=25:d=1", "-c:v", "libx264", "-preset", "ultrafast",
                silent.string()});
    // The second clip has another size and the third no sound. Three clips of 1 s must still give
    // 3 s in both streams, in the first clip's width.
    auto out = concat_with_transitions({{a.string(), b.string(), silent.string()}, {}, {{"fade", 0.3}, {"wipeup", 0.3}},
                                        (d / "mixed.mp4").string(), {}, std::string("128k"), 44100});
    ASSERT_TRUE(out) << out.error();
    auto p = probe(*out);
    EXPECT_EQ(p.width, 128);
    EXPECT_NEAR(p.audio, 3.0, 0.05);
    EXPECT_NEAR(p.video, 3.0, 0.05);
    // An encoder option ffmpeg refuses: the failure text, and no file under the name.
    auto bad = concat_with_transitions({{a.string(), a.string()}, {}, {{"fade", 0.3}}, (d / "bad.mp4").string(), {},
                                        std::string("lots"), {}});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("转场拼接失败: ")) << bad.error();
    EXPECT_FALSE(fs::exists(d / "bad.mp4"));
}

TEST(Transitions, CancelKillsTheRunAndRemovesThePartialFile) {
    Home h;
    auto d = h.dir("m");
    auto a = make_clip(d / "a.mp4", 20, 640, 360);
    std::stop_source stop;
    RunControl control;
    control.stop = stop.get_token();
    // Waits until progress has passed 0.05, so the encoder has started and there is something to
    // clean up when the stop comes.
    control.on_progress = [&](double f) {
        if (f > 0.05) stop.request_stop();
    };
    auto out = concat_with_transitions({{a.string(), a.string()}, {}, {{"fade", 1}}, (d / "c.mp4").string(), {}, {}, {}},
                                       control);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "已取消");
    EXPECT_FALSE(fs::exists(d / "c.mp4"));
    std::size_t files = 0;
    // Adds 1 for each temporary name found beside the clips.
    for (auto& e : fs::directory_iterator(d)) files += e.path().filename().string().find(".part-") != std::string::npos;
    EXPECT_EQ(files, 0u);
}
