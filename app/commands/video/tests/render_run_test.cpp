// The clip transcoding and the final render run on small lavfi media made
// here, their outputs checked with ffprobe (streams, codecs, sizes, lengths)
// and by comparing grabbed frames.
#include "vx/ffmpeg/ffmpeg_exe.h"
#include "vx/video/encoder.h"
#include "vx/video/ffmpeg_run.h"
#include "vx/video/render.h"
#include "vx/video/transcode.h"
#include "vx/testing/test_home.h"
#include "vx/testing/wait.h"

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace fs = std::filesystem;
using namespace vx::app::video;
using vx::app::ffmpeg::ffmpeg_command;
using vx::app::ffmpeg::ffprobe_command;
using ::testing::HasSubstr;

namespace {

// Puts the quiet, overwriting ffmpeg prefix before `args` and fails the test with ffmpeg's own
// stderr. ASSERT_TRUE needs a void function and returns from this one alone: after a failure the
// caller runs on, so clip() still hands back its path though no file may be there.
void make(const std::vector<std::string>& args) {
    std::vector<std::string> argv{ffmpeg_command(), "-v", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run_ffmpeg(argv);
    ASSERT_TRUE(r) << r.error().err;
}

// A clip of testsrc2 with (or without) a sine tone.
fs::path clip(const fs::path& p, double seconds, bool sound, const std::string& size = "160x120") {
    std::vector<std::string> a{"-f", "lavfi", "-i", fmt::format("testsrc2=s={}:r=25:d={}", size, seconds)};
    // The second input has to come before the codec options. ffmpeg applies options to the next
    // file named, so -c:v placed after the last -i belongs to the output.
    if (sound) a.insert(a.end(), {"-f", "lavfi", "-i", fmt::format("sine=f=440:d={}", seconds)});
    a.insert(a.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p"});
    if (sound) a.insert(a.end(), {"-c:a", "aac"});
    a.push_back(p.string());
    make(a);
    return p;
}

// Holds ffprobe's JSON answer. stream() returns pointers into `doc`, so they last only as long as
// this object; a temporary Probe may be used within one expression but its stream pointer must not
// be kept.
struct Probe {
    vx::Json doc;
    // Gives the first stream of that type, or nullptr when there is none.
    const vx::Json* stream(const std::string& type) const {
        for (auto& s : doc["streams"])
            if (s.value("codec_type", "") == type) return &s;
        return nullptr;
    }
    size_t count() const { return doc["streams"].size(); }
    // ffprobe prints lengths as strings, hence stod. A missing stream or a stream without a length
    // gives -1, which fails a check against any positive length.
    double duration(const std::string& type) const {
        auto s = stream(type);
        return s && s->contains("duration") ? std::stod((*s)["duration"].get<std::string>()) : -1;
    }
    // The container's length, which can differ from that of a single stream.
    double format_duration() const { return std::stod(doc["format"]["duration"].get<std::string>()); }
};

Probe probe(const fs::path& p) {
    RunOptions o;
    o.collect_stdout = true;
    auto r = run_ffmpeg({ffprobe_command(), "-v", "error", "-show_streams", "-show_format", "-of", "json", p.string()}, o);
    // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT. The
    // failure is recorded and an empty Probe goes back.
    EXPECT_TRUE(r) << (r ? "" : r.error().err);
    if (!r) return {};
    auto doc = vx::json::parse(r->out);
    EXPECT_TRUE(doc);
    return {doc ? *doc : vx::Json()};
}

// One grey frame at `t` seconds, as raw bytes.
std::string frame_at(const fs::path& p, double t) {
    RunOptions o;
    o.collect_stdout = true;
    // -ss stands before -i, so ffmpeg seeks in the input instead of dropping decoded output. Raw
    // grey is one byte per pixel with no header: a 320x240 picture gives 76800 bytes, which
    // mean_abs_diff can compare by position.
    auto r = run_ffmpeg({ffmpeg_command(), "-v", "error", "-ss", fmt::format("{:.3f}", t), "-i", p.string(), "-frames:v",
                         "1", "-f", "rawvideo", "-pix_fmt", "gray", "pipe:1"},
                        o);
    EXPECT_TRUE(r) << (r ? "" : r.error().err);
    return r ? r->out : "";
}

// Average difference in grey levels, from 0 for equal frames to 255. Frames of unequal size and
// empty ones, such as frame_at returns on failure, give -1 instead of a division by zero.
double mean_abs_diff(const std::string& a, const std::string& b) {
    if (a.size() != b.size() || a.empty()) return -1;
    double sum = 0;
    // The casts matter where char is signed: bytes 250 and 5 differ by 245, but read as signed
    // they would be -6 and 5 and differ by 11.
    for (size_t i = 0; i < a.size(); ++i)
        sum += std::abs(static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]));
    return sum / static_cast<double>(a.size());
}

// The default 128x96 has the 4:3 shape of clip()'s default 160x120. Fields not set here keep the
// defaults of TranscodeArgs, and the tests change them one at a time.
TranscodeArgs args(const fs::path& in, const fs::path& out, uint32_t w = 128, uint32_t h = 96, uint32_t fps = 25) {
    TranscodeArgs a;
    a.input = in.string();
    a.output = out.string();
    a.width = w;
    a.height = h;
    a.fps = fps;
    return a;
}

}  // namespace

// Runs one table of inputs through transcode_video and holds each output to the same contract: two
// streams, h264 with yuv420p, aac, and both streams as long as the trimmed source divided by its
// speed.
TEST(TranscodeRun, PartsAlwaysHavePictureAndSoundOfTheRightLength) {
    vx::testing::TestHome home;
    auto with = clip(home.root() / "with.mp4", 6, true);
    auto without = clip(home.root() / "without.mp4", 3, false);
    make({"-f", "lavfi", "-i", "testsrc2=s=90x70", "-frames:v", "1", (home.root() / "still.png").string()});

    struct Case {
        std::string name;
        TranscodeArgs a;
        double seconds;
    };
    auto trimmed = args(with, home.root() / "o1.mp4");
    // Seconds 1 to 5 of a 6-second source, so the cut ends before the source does.
    trimmed.trimStart = 1;
    trimmed.trimLen = 4;
    // This source has no sound, so the audio stream demanded below has to be supplied by the
    // transcoder.
    auto silent = args(without, home.root() / "o2.mp4");
    silent.trimLen = 2;
    // A picture has no length of its own; `duration` gives it one. 1.5 s at 25 fps is 37.5 frames,
    // which is why the length check allows one frame either way.
    auto still = args(home.root() / "still.png", home.root() / "o3.mp4");
    still.duration = 1.5;
    // 1.5 s of source at half speed lasts 1.5 / 0.5 = 3 s.
    auto slow = args(with, home.root() / "o4.mp4");
    slow.trimLen = 1.5;
    slow.speed = 0.5f;
    // The curve may shift the pace within the part but must keep its total: 2 s at speed 2 is
    // still 1 s.
    auto curve = args(with, home.root() / "o5.mp4");
    curve.trimLen = 2;
    curve.speed = 2.0f;
    curve.speedCurve = "ease_inout";
    // Width 0, height 9 and fps 0 are below what the transcoder accepts; the checks expect 16x16
    // at 1 fps instead. Without a trim the full 3 s stay.
    auto odd = args(without, home.root() / "o6.mp4", 0, 9, 0);
    Case cases[] = {{"trimmed", trimmed, 4},   {"silent source", silent, 2}, {"still", still, 1.5},
                    {"slow motion", slow, 3}, {"speed curve", curve, 1},    {"tiny and 1 fps", odd, 3}};
    for (auto& c : cases) {
        // Names the case in failure messages. An ASSERT in this loop ends the whole test, so later
        // cases do not run after it.
        SCOPED_TRACE(c.name);
        auto r = transcode_video(c.a);
        ASSERT_TRUE(r) << r.error();
        auto p = probe(*r);
        ASSERT_EQ(p.count(), 2u);
        auto v = p.stream("video");
        ASSERT_TRUE(v && p.stream("audio"));
        EXPECT_EQ((*v)["codec_name"], "h264");
        EXPECT_EQ((*v)["pix_fmt"], "yuv420p");
        EXPECT_EQ((*p.stream("audio"))["codec_name"], "aac");
        // Picture length comes in whole frames: 1/25 = 0.04 s normally, a full second at 1 fps.
        // The extra 0.001 below absorbs rounding in the printed number.
        double frame = c.name == "tiny and 1 fps" ? 1.0 : 0.04;
        EXPECT_NEAR(p.duration("video"), c.seconds, frame + 0.001);
        // AAC is coded in blocks of 1024 samples, about 23 ms at 44100 Hz, so sound seldom ends
        // exactly with the picture.
        EXPECT_NEAR(p.duration("audio"), c.seconds, 0.1);
        if (c.name == "tiny and 1 fps") {
            EXPECT_EQ((*v)["width"], 16);
            EXPECT_EQ((*v)["height"], 16);
            EXPECT_EQ((*v)["r_frame_rate"], "1/1");
        } else {
            EXPECT_EQ((*v)["width"], 128);
            EXPECT_EQ((*v)["r_frame_rate"], "25/1");
        }
    }
}

// Three runs on one clip: many effects together, a masked part that keeps its alpha, and a refused
// option. The first shows that the combined filters are accepted and leave the length alone; it
// does not judge how they look.
TEST(TranscodeRun, EffectsRunAndTransparencySurvivesInMkvParts) {
    vx::testing::TestHome home;
    auto in = clip(home.root() / "in.mp4", 2, true);
    auto a = args(in, home.root() / "fx.mp4");
    a.mask = vx::records::MaskSpec{.maskType = "circle", .feather = 0.1};
    a.chroma = vx::records::ChromaSpec{.key = "green"};
    // The lut names a file that does not exist, and the run must succeed all the same.
    a.color = vx::records::ColorSpec{.brightness = 0.1, .lut = "/nonexistent.cube"};
    a.kfFrom = vx::records::KfPoint{.x = -10, .y = 0, .scale = 1.2, .rotate = 0, .opacity = 1};
    a.kfTo = vx::records::KfPoint{.x = 10, .y = 5, .scale = 1, .rotate = 15, .opacity = 0.4};
    a.crop = vx::records::CropSpec{.l = 10};
    a.pip = vx::records::PipSpec{.scale = 0.5, .rotate = 10, .opacity = 0.8};
    a.flip = "h";
    a.bg = "#203040";
    a.audioFx = vx::records::AudioFxSpec{.eqLow = 3, .pitch = 2, .channels = "mono"};
    a.volume = 0.5f;
    auto r = transcode_video(a);
    ASSERT_TRUE(r) << r.error();
    EXPECT_NEAR(probe(*r).duration("video"), 2, 0.05);

    // The .mkv name is what differs in kind from the run above: the masked-out area has to stay
    // transparent, so the checks want a pixel format with alpha (yuva420p) in ffv1.
    auto keyed = args(in, home.root() / "ov.mkv");
    keyed.mask = vx::records::MaskSpec{.maskType = "circle", .w = 50, .h = 50};
    auto k = transcode_video(keyed);
    ASSERT_TRUE(k) << k.error();
    auto p = probe(*k);
    EXPECT_EQ((*p.stream("video"))["pix_fmt"], "yuva420p");
    EXPECT_EQ((*p.stream("video"))["codec_name"], "ffv1");

    auto broken = args(in, home.root() / "bad.mp4");
    // ffmpeg cannot parse this rate, so the failure comes from the run itself and not from a
    // missing input.
    broken.audioBitrate = "not-a-rate";
    auto b = transcode_video(broken);
    ASSERT_FALSE(b);
    EXPECT_THAT(b.error(), HasSubstr("视频转码失败: "));
    // Five line breaks at most, so the error carries a short tail of stderr, not the whole log.
    EXPECT_LE(std::count(b.error().begin(), b.error().end(), '\n'), 5);
    EXPECT_FALSE(fs::exists(home.root() / "bad.mp4"));
}

// Renders the same job twice, differing only in the subtitle. Comparing the two outputs isolates
// the subtitle, and comparing the plain one with the source isolates the overlay.
TEST(RenderRun, ChineseSubtitleOverlayAndAudioBed) {
    vx::testing::TestHome home;
    // The render's private folder goes under TMPDIR: point it into the home.
    fs::create_directory(home.root() / "tmp");
    // Copied into a string because setenv may invalidate the pointer getenv returned. An empty
    // optional records that the variable was not set.
    std::optional<std::string> saved_tmp;
    if (const char* t = std::getenv("TMPDIR")) saved_tmp = t;
    ::setenv("TMPDIR", (home.root() / "tmp").c_str(), 1);
    // The destructor puts TMPDIR back on each way out, including the early return of a failed
    // ASSERT, so later tests in this process do not inherit the folder. It refers to `saved_tmp`,
    // which is declared earlier and so outlives it.
    struct Restore {
        std::optional<std::string>& v;
        ~Restore() { v ? (void)::setenv("TMPDIR", v->c_str(), 1) : (void)::unsetenv("TMPDIR"); }
    } restore{saved_tmp};
    auto video = clip(home.root() / "joined.mp4", 4, true, "320x240");
    // The overlay part: a keyed window with transparency, made by the transcoder.
    auto ov_src = clip(home.root() / "ov_src.mp4", 2, false, "160x120");
    auto ov_args = args(ov_src, home.root() / "ov.mkv", 160, 120);
    ov_args.mask = vx::records::MaskSpec{.maskType = "circle"};
    auto ov = transcode_video(ov_args);
    ASSERT_TRUE(ov) << ov.error();
    // A short music bed that must not cut the sound.
    make({"-f", "lavfi", "-i", "sine=f=220:d=1", "-c:a", "aac", (home.root() / "bgm.m4a").string()});

    FinalizeArgs a;
    a.video = video.string();
    // The bed sounds from 0.5 s to 1.5 s, far short of the 4 s total.
    a.audioTracks = {{.file = (home.root() / "bgm.m4a").string(), .delay = 0.5, .volume = 0.8, .ducking = true}};
    a.overlays = {{.file = *ov, .start = 1, .end = 3, .blendMode = "screen", .x = 10, .scale = 0.8}};
    a.total = 4;
    a.out = (home.root() / "final.mp4").string();

    // Copied before `subs` is set, so this job has the bed and the overlay but no text. Moving it
    // below would make the two renders equal.
    FinalizeArgs plain = a;
    plain.out = (home.root() / "plain.mp4").string();
    auto without = finalize_video(plain);
    ASSERT_TRUE(without) << without.error();

    // The text mixes multi-byte characters with a percent sign, drawtext's %{pts} form and quotes,
    // each of which could break or change a filter that took it unescaped.
    a.subs = {{.text = "你好，世界 100% %{pts} 'x'", .start = 1.5, .end = 3, .fontSize = 40, .color = "#FFD500",
               .stroke = "#000000", .strokeWidth = 2, .animation = "fadeup", .bgColor = "black"}};
    auto with = finalize_video(a);
    ASSERT_TRUE(with) << with.error();

    auto p = probe(*with);
    ASSERT_EQ(p.count(), 2u);
    EXPECT_EQ((*p.stream("video"))["codec_name"], "h264");
    EXPECT_EQ((*p.stream("video"))["width"], 320);
    EXPECT_EQ((*p.stream("audio"))["codec_name"], "aac");
    EXPECT_NEAR(p.format_duration(), 4, 0.1);
    EXPECT_NEAR(p.duration("audio"), 4, 0.1);  // the 1-second bed does not end the sound

    // 2.5 s lies inside both the overlay's window (1 to 3) and the subtitle's (1.5 to 3). Both
    // renders show the overlay, so only the text can account for the difference.
    double diff = mean_abs_diff(frame_at(*with, 2.5), frame_at(*without, 2.5));
    EXPECT_GT(diff, 0.5);  // the subtitle is burnt in
    // Before 1.5 s there is no text yet, so the two renders must agree within half a grey level.
    EXPECT_NEAR(mean_abs_diff(frame_at(*with, 0.5), frame_at(*without, 0.5)), 0, 0.5);
    // The overlay shows inside its window only.
    EXPECT_GT(mean_abs_diff(frame_at(*without, 2), frame_at(video, 2)), 0.5);
    // The looser limit leaves room for loss from encoding the picture again.
    EXPECT_LT(mean_abs_diff(frame_at(*without, 0.5), frame_at(video, 0.5)), 1.5);
    // The subtitle text files are gone with the render's private folder.
    EXPECT_TRUE(fs::is_empty(home.root() / "tmp"));
}

// Three renders without subtitles or overlays: one with nothing to change, one muted, one with a
// loudness target.
TEST(RenderRun, CopyModeAndMutedVideo) {
    vx::testing::TestHome home;
    auto video = clip(home.root() / "v.mp4", 2, true);
    auto c = finalize_video({.video = video.string(), .total = 2, .out = (home.root() / "copy.mp4").string()});
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(probe(*c).count(), 2u);
    // Muted and with no audio tracks there is nothing to hear, and the output must have no audio
    // stream at all instead of a silent one.
    auto m = finalize_video({.video = video.string(), .total = 2, .out = (home.root() / "mute.mp4").string(),
                             .videoMuted = true});
    ASSERT_TRUE(m) << m.error();
    auto p = probe(*m);
    EXPECT_EQ(p.count(), 1u);
    EXPECT_TRUE(p.stream("video"));
    // clip()'s tone has lavfi's default rate of 44100 Hz, so 48000 in the output shows that the
    // sound was processed and not copied.
    auto loud = finalize_video({.video = video.string(), .total = 2, .out = (home.root() / "loud.mp4").string(),
                                .loudness = -14});
    ASSERT_TRUE(loud) << loud.error();
    EXPECT_EQ((*probe(*loud).stream("audio"))["sample_rate"], "48000");
}

// The command wrappers take JSON: a missing required field is an error naming that field, a null
// `speed` is accepted, and the answer is the output path as a JSON string.
TEST(RenderRun, CommandsDecodeTheirArguments) {
    vx::testing::TestHome home;
    auto video = clip(home.root() / "v.mp4", 1, false);
    auto bad = finalize_video_command(vx::Json::object({{"video", video.string()}}));
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error(), HasSubstr("missing field `audioTracks`"));
    vx::Json t = {{"input", video.string()}, {"output", (home.root() / "t.mp4").string()}, {"width", 64},
                  {"height", 48},            {"fps", 10},                                {"speed", nullptr}};
    auto r = transcode_video_command(t);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, vx::Json((home.root() / "t.mp4").string()));
}

TEST(TranscodeRun, CancelStopsTheRunAndLeavesNoOutput) {
    vx::testing::TestHome home;
    make({"-f", "lavfi", "-i", "testsrc2=s=64x48", "-frames:v", "1", (home.root() / "still.png").string()});
    // 600 s at 60 fps is 36000 full-size frames, enough work that the run is still going when the
    // first progress report arrives.
    auto a = args(home.root() / "still.png", home.root() / "long.mp4", 1920, 1080, 60);
    a.duration = 600;
    (void)video_encoder_args(20);  // the once-per-process encoder test runs before the clock starts
    std::stop_source stop;
    std::chrono::steady_clock::time_point asked;
    auto on_progress = [&](double) {  // cancelled once the encoder runs
        // Only the first report sets the time; later ones must not move it, or the measured delay
        // would look shorter than it was.
        if (!stop.stop_requested()) asked = std::chrono::steady_clock::now();
        stop.request_stop();
    };
    auto r = transcode_video(a, {.stop = stop.get_token(), .on_progress = on_progress});
    auto ended = std::chrono::steady_clock::now();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "已取消");
    // Far below the ten minutes of video asked for.
    EXPECT_LT(ended - asked, vx::testing::scaled(std::chrono::seconds(10)));
    // Goes by extension, so a temporary file ending in .mp4 is caught as well as the named output.
    // The still may stay.
    for (auto& e : fs::directory_iterator(home.root())) EXPECT_NE(e.path().extension(), ".mp4") << e.path();
}
