// The filter and argument builders of the clip transcoding and the final
// render, compared with the texts they must produce (no ffmpeg run here,
// apart from the small files the input checks need).
#include "vx/video/audio_fx.h"
#include "vx/video/chroma_key.h"
#include "vx/video/clip_filters.h"
#include "vx/video/keyframe_motion.h"
#include "vx/video/render.h"
#include "vx/video/render_graph.h"
#include "vx/video/video_messages.h"
#include "vx/video/transcode.h"
#include "vx/video/encoder.h"
#include "vx/video/filter_escape.h"
#include "vx/testing/test_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace vx::app::video;
using vx::records::AudioFxSpec;
using vx::records::AudioTrackSpec;
using vx::records::ChromaSpec;
using vx::records::KfPoint;
using vx::records::KfPointSpec;
using vx::records::KfPt;
using vx::records::OverlaySpec;
using vx::records::SubSpec;
using ::testing::HasSubstr;
using ::testing::Not;

// fontconfig keeps its loaded configuration for the life of the process
// (FcInit); LeakSanitizer reports that block, which is not a leak of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

// Puts single spaces between the arguments so that a whole list can be compared as one text. The
// separator depends on the text so far being empty, so an empty first argument leaves no trace,
// and an argument that itself holds spaces looks the same as several.
std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (auto& t : v) s += (s.empty() ? "" : " ") + t;
    return s;
}

// Creates a one-byte file that satisfies the builders' existence checks but holds no media. Tests
// that use it must hand over the source facts themselves, since nothing could be probed from it.
fs::path touch(const fs::path& p) {
    vx::testing::write_file(p, "x");
    return p;
}

}  // namespace

// ---- chroma key ----

TEST(ChromaKey, GreenDefaultsGiveTheWorkedExpressions) {
    // The spaces and the capital show that the key name is trimmed and compared without case.
    auto k = chroma_key_exprs(ChromaSpec{.key = " Green "});
    ASSERT_TRUE(k);
    // The weights add up to zero, so any grey pixel gives d = 0, while pure green gives d = 1.
    // With the defaults a pixel is opaque up to d = 0.15 and gone from d = 0.21, because 16.666667
    // is 1/0.06. Despill takes 153*d from green, so pure green drops from 255 to 102.
    std::string d = "(-0.500000*r(X,Y)+1.000000*g(X,Y)-0.500000*b(X,Y))/255";
    EXPECT_EQ(k->alpha, "clip(1+16.666667*(0.150000-" + d + "),0,1)");
    EXPECT_EQ(k->r, "r(X,Y)");
    EXPECT_EQ(k->g, "g(X,Y)-153.000000*" + d);
    EXPECT_EQ(k->b, "b(X,Y)");
}

TEST(ChromaKey, CustomColoursAndKeysThatGiveNothing) {
    // Without a colour, the custom key works from 00b140, that is (0,177,64). The weights are
    // scaled so that this colour itself gives d = 1: (1.534423*177-0.259265*64)/255. Despill is
    // 0.6 of each channel, 0.6*177 = 106.2 and 0.6*64 = 38.4, and red has nothing to take away.
    auto k = chroma_key_exprs(ChromaSpec{.key = "custom"});
    ASSERT_TRUE(k);
    EXPECT_THAT(k->alpha, HasSubstr("(-1.275159*r(X,Y)+1.534423*g(X,Y)-0.259265*b(X,Y))/255"));
    EXPECT_THAT(k->g, HasSubstr("g(X,Y)-106.200000*"));
    EXPECT_THAT(k->b, HasSubstr("b(X,Y)-38.400000*"));
    // A custom colour needs six hex digits after any leading "#" signs. Grey is refused although
    // it is well formed: its channels do not differ from their mean, so there is no colour
    // direction to measure a pixel against.
    struct Case {
        std::string key;
        std::optional<std::string> color;
        bool usable;
    } cases[] = {{"custom", "##00b140", true}, {"custom", "00B140", true},  {"custom", "#0b4", false},
                 {"custom", "#00g140", false}, {"custom", "#808080", false}, {"red", std::nullopt, false},
                 {"", std::nullopt, false}};
    for (auto& c : cases)
        EXPECT_EQ(chroma_key_exprs(ChromaSpec{.key = c.key, .color = c.color}).has_value(), c.usable)
            << c.key << " " << c.color.value_or("-");
    // Threshold 2 is held to 0.95 and softness 0.9 to 0.5, which gives the slope 1/0.5 = 2.
    // Softness 0 is raised to 0.01, slope 100, so the division is always defined. With despill 0
    // the green channel passes through unchanged.
    auto clamped = chroma_key_exprs(ChromaSpec{.key = "green", .threshold = 2, .softness = 0.9, .despill = 0});
    ASSERT_TRUE(clamped);
    EXPECT_THAT(clamped->alpha, HasSubstr("clip(1+2.000000*(0.950000-"));
    EXPECT_EQ(clamped->g, "g(X,Y)");
    EXPECT_THAT(chroma_key_exprs(ChromaSpec{.key = "green", .softness = 0})->alpha, HasSubstr("clip(1+100.000000*"));
}

// ---- audio effects ----

TEST(AudioFx, FiltersPerSetting) {
    // Denoise 3 gives the same floor as 1, and gains stop at 12 dB. A gain of 0.04 adds no filter
    // while -0.05 does, printed as -0.1. Pitch 12 is one octave: playing 48000 samples as 96000
    // doubles the pitch and halves the length, and atempo=0.5 restores the length. The last case
    // shows that the filter order is fixed: denoise, equalizer, then channels.
    struct Case {
        AudioFxSpec fx;
        std::vector<std::string> want;
    } cases[] = {
        {{}, {}},
        {{.denoise = 0.5}, {"afftdn=nf=-25.0"}},
        {{.denoise = 3}, {"afftdn=nf=-15.0"}},
        {{.eqMid = 0.04}, {}},
        {{.eqMid = -0.05}, {"equalizer=f=1000:width_type=o:width=2:g=-0.1"}},
        {{.eqHigh = 20}, {"equalizer=f=8000:width_type=o:width=2:g=12.0"}},
        {{.pitch = 12}, {"aresample=48000,asetrate=96000,aresample=48000,atempo=0.500000"}},
        {{.pitch = -12}, {"aresample=48000,asetrate=24000,aresample=48000,atempo=2.000000"}},
        {{.channels = " Mono "}, {"aformat=channel_layouts=stereo,pan=stereo|c0=0.5*c0+0.5*c1|c1=0.5*c0+0.5*c1"}},
        {{.channels = "both"}, {}},
        {{.eqLow = 3, .denoise = 1, .channels = "left"},
         {"afftdn=nf=-15.0", "equalizer=f=100:width_type=o:width=2:g=3.0",
          "aformat=channel_layouts=stereo,pan=stereo|c0=c0|c1=0*c1"}},
    };
    for (auto& c : cases) EXPECT_EQ(audio_fx_filters(c.fx), c.want) << joined(c.want);
}

// ---- keyframes ----

TEST(Keyframes, ExpressionAndTimelines) {
    // The nested ifs hold the first value before the first point and the last value after the last
    // one, with a straight line between. Here on=15 gives 1+0.5*15/30 = 1.25.
    EXPECT_EQ(keyframe_expr({{0, 1}, {30, 1.5}}, "on"),
              "if(lt(on,0.0000),1.0000,if(lt(on,30.0000),1.0000+(1.5000-1.0000)*(on-0.0000)/30.000000,1.5000))");
    // An empty list still has to give a valid expression, and a single point needs no condition,
    // only its value.
    EXPECT_EQ(keyframe_expr({}, "t"), "0");
    EXPECT_EQ(keyframe_expr({{2, 0.25}}, "t"), "0.2500");

    KfPoint from{.x = 0, .y = 0, .scale = 1, .rotate = 0, .opacity = 1};
    KfPoint to{.x = 10, .y = 0, .scale = 1, .rotate = 0, .opacity = 1};
    // One keyframe entry counts as none: the two-point motion wins; it ends at 0.1 s for a tiny clip.
    auto k = key_timelines(from, to, std::vector<KfPointSpec>{{.t = 1}}, 0.05);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->x, (KeyPoints{{0, 0}, {0.1, 10}}));
    // Only x differs between the two ends, so there is movement, while scale is 1 at both and does
    // not count as varying.
    EXPECT_TRUE(k->moves());
    EXPECT_FALSE(k->scale_varies());
    // A start without an end is no motion, and without keyframes to fall back on there are no
    // timelines at all.
    EXPECT_FALSE(key_timelines(from, std::nullopt, std::nullopt, 5));

    // Time -1 becomes 0, scales are held to 0.2..3 and opacity to at most 1. The two points at t=2
    // keep their given order, 5 (held to 3) and then 1, which makes a jump; an unstable sort could
    // turn that jump round.
    std::vector<KfPointSpec> pts{{.t = 2, .scale = 5, .opacity = 1.7}, {.t = -1, .scale = 0, .opacity = 1},
                                 {.t = 2, .scale = 1, .opacity = 1}};
    auto s = key_timelines(std::nullopt, std::nullopt, pts, 5);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->scale, (KeyPoints{{0, 0.2}, {2, 3}, {2, 1}}));  // sorted, stable, clamped
    EXPECT_EQ(s->opacity, (KeyPoints{{0, 1}, {2, 1}, {2, 1}}));
    // The jump at t=2 has zero length, so its divisor is replaced by 0.000001 to keep the
    // expression from dividing by zero.
    EXPECT_THAT(keyframe_expr(s->scale, "t"), HasSubstr("/0.000001"));
}

TEST(Keyframes, Pieces) {
    ClipFrame f{.w = 1080, .h = 1920, .fps = 30, .duration = 4, .speed = 1};
    KeyTimelines k;
    k.x = {{0, 10}, {1, 0}};
    k.y = {{0, 0}, {1, 0}};
    k.scale = {{0, 1}, {1, 1}};
    k.rotate = {{0, -0.01}, {1, 0.01}};
    k.opacity = {{0, 0.5}, {1, 0.5}};
    // The padding adds 960 on each side, 1080+2*960 = 3000 and 1920+2*960 = 3840. The crop window
    // starts at 960 and moves against the offset, so it can travel 960 pixels either way before it
    // would leave the padded picture.
    EXPECT_THAT(keyframe_translation(k, f), HasSubstr(",pad=3000:3840:960:960:color=black,crop=1080:1920:'960-("));
    EXPECT_THAT(keyframe_rotation(k, f), HasSubstr(",rotate='"));
    // A constant opacity needs only one colour matrix. Once it changes over time, the alpha has to
    // be computed per pixel with geq, whose expression counts frames in N rather than seconds.
    EXPECT_EQ(keyframe_opacity(k, f), ",format=rgba,colorchannelmixer=aa=0.500");
    k.opacity = {{0, 1}, {1, 0}};
    EXPECT_THAT(keyframe_opacity(k, f), HasSubstr("geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='(if(lt(N,"));
    // Full opacity and zero rotation throughout add no filter, so a clip without these effects
    // does not pay for them.
    k.opacity = {{0, 1}, {1, 1}};
    k.rotate = {{0, 0}, {1, 0}};
    EXPECT_EQ(keyframe_opacity(k, f), "");
    EXPECT_EQ(keyframe_rotation(k, f), "");
    // The keyframe at 1 s appears as on=30 because zoompan counts output frames, here 30 a second.
    // The picture is first framed at twice the output size, so zooming in still has pixels to draw
    // from. The window stays centred: at zoom 1.5 it is 2160/1.5 = 1440 wide and starts at
    // (2160-1440)*0.5 = 360.
    k.scale = {{0, 1}, {1, 1.5}};
    EXPECT_EQ(zoom_framing(k, f),
              "scale=2160:3840:force_original_aspect_ratio=increase,crop=2160:3840,zoompan=z='if(lt(on,0.0000),1.0000,"
              "if(lt(on,30.0000),1.0000+(1.5000-1.0000)*(on-0.0000)/30.000000,1.5000))':x='(iw-iw/zoom)*0.5':"
              "y='(ih-ih/zoom)*0.5':d=1:s=1080x1920:fps=30");
}

// ---- clip framing and effects ----

TEST(ClipFilters, BackgroundsFlipsColourCropMaskPip) {
    // Names are matched exactly, so " white" falls back to black. A value starting with "#" is
    // recognised by its seven characters, not by its digits, so it can carry any text and has to
    // be escaped where it enters a filter. Only a recognised colour is explicit; "blur" reports
    // black here because its background comes from another chain.
    struct Bg {
        std::string bg, colour;
        bool is_explicit;
    } bgs[] = {{"white", "white", true}, {" white", "black", false}, {"color", "0x1a1a24", true},
               {"#a1b2c3", "0xa1b2c3", true}, {"#zzzzzz", "0xzzzzzz", true}, {"#abc", "black", false},
               {"blur", "black", false}, {"", "black", false}};
    for (auto& b : bgs) {
        auto got = background_colour(b.bg);
        EXPECT_EQ(got.colour, b.colour) << b.bg;
        EXPECT_EQ(got.is_explicit, b.is_explicit) << b.bg;
    }
    // The value is trimmed but its case and letter order count: "hv" is known, "H" and "vh" are
    // not and flip nothing.
    EXPECT_EQ(flip_piece(std::string(" hv ")), ",hflip,vflip");
    EXPECT_EQ(flip_piece(std::string("H")), "");
    EXPECT_EQ(flip_piece(std::string("vh")), "");
    EXPECT_EQ(colour_correction({}), ",eq=brightness=0.000:contrast=1.000:saturation=1.000,colorbalance=rs=0.500:bs=0.500");
    // A table that is missing or blank drops the filter and does not fail the clip.
    EXPECT_EQ(lookup_table({.lut = "/no/such.cube"}), "");
    EXPECT_EQ(lookup_table({.lut = "   "}), "");

    ClipFrame f{.w = 1080, .h = 1920, .fps = 30, .duration = 4, .speed = 1};
    // Sides are percentages, and amounts this small count as no crop.
    EXPECT_EQ(crop_piece({.l = 0.0005, .t = 0.0005, .r = 0.0005, .b = 0.0005}, f, "black"), "");
    // One side can take at most 45%, so 60 becomes 45. The kept part is trunc(1080*0.55) = 594
    // wide and is padded back at x = 486, so 486+594 fills the frame again and the picture stays
    // where it was.
    EXPECT_EQ(crop_piece({.l = 60}, f, "black"),
              ",crop=trunc(iw*0.5500):trunc(ih*1.0000):trunc(iw*0.4500):trunc(ih*0.0000),pad=1080:1920:trunc(1080*0.4500):"
              "trunc(1920*0.0000):color=black");
    // With no settings the mask is a rectangle covering the whole frame, with half sizes 540 and
    // 960 around the centre. The feather is at least one pixel, which keeps the divisor above
    // zero: at X=0 the distance is 0 and (0+1)/1 leaves the edge opaque.
    EXPECT_EQ(mask_alpha({}, f),
              "clip((min(540.0+540.0-X,min(X-(540.0-540.0),min(960.0+960.0-Y,Y-(960.0-960.0))))+1.0)/1.0,0,1)");
    EXPECT_THAT(mask_alpha({.maskType = " Circle"}, f), HasSubstr("hypot("));
    EXPECT_THAT(mask_alpha({.maskType = "ellipse"}, f), Not(HasSubstr("hypot(")));
    // The line lies at 1920*0.35 = 672 and the picture below it is kept. Inverting subtracts the
    // whole clipped value from 1, so the part above is kept instead.
    EXPECT_THAT(mask_alpha({.maskType = "line", .invert = true}, f), HasSubstr("clip(1-(clip((Y-672.0)/1.0,0,1)),0,1)"));

    // False means that no window was asked for, and the chain must then be left exactly as it was,
    // since the caller goes on using it.
    std::string chain = "scale=1:1";
    EXPECT_FALSE(append_pip_window(chain, {}, f, "black"));
    EXPECT_EQ(chain, "scale=1:1");
    // The blurred chain already opens with its own [0:v], so a second input label must not be put
    // in front of it. The finished background is labelled [v0] and the source is read again for
    // the window, at 0.5*1080 by 0.5*1920.
    std::string blurred = blurred_background(f);
    ASSERT_TRUE(append_pip_window(blurred, {.scale = 0.5}, f, "black"));
    EXPECT_THAT(blurred, HasSubstr(",fps=30[v0];[v0]scale=540:960,rotate=0.000000:"));
    EXPECT_THAT(blurred, Not(HasSubstr("[0:v][0:v]")));
}

TEST(ClipFilters, UserColoursCannotAddFilters) {
    ClipFrame f{.w = 64, .h = 64, .fps = 10, .duration = 1, .speed = 1};
    // The value has seven characters and so passes as a "#" colour. A quote needs two rounds of
    // escaping, one for the filter graph parser and one for the option parser behind it: the C++
    // literal stands for three backslashes and a quote, of which a plain quote remains.
    auto piece = padded_framing(f, background_colour("#a';[x]").colour);
    // Every quote, bracket and separator of the value arrives escaped.
    EXPECT_THAT(piece, HasSubstr(":color=0xa\\\\\\'\\;\\[x\\],fps=10"));
    auto sub_colour = ffmpeg_color(" #00ff00 ");
    EXPECT_EQ(sub_colour, "0x00ff00");
    EXPECT_EQ(ffmpeg_color(""), "0xFFFFFF");
    EXPECT_EQ(ffmpeg_color("#fff"), "#fff");
}

// ---- transcode argument lists ----

class TranscodeArgv : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared, so the home must come before the
    // paths built from it, and it outlives them too.
    vx::testing::TestHome home;
    std::string in = touch(home.root() / "in.mp4").string();
    std::string img = touch(home.root() / "in.png").string();
    std::string out = (home.root() / "out.mp4").string();
    // The expected lists take the encoder arguments from the same function as the builder, so they
    // do not depend on which encoder it picks. The value 20 has to match what the builder uses
    // when no quality is set.
    std::string enc = joined(video_encoder_args(20));

    TranscodeArgs base(std::string input) {
        TranscodeArgs a;
        a.input = std::move(input);
        a.output = out;
        a.width = 1080;
        a.height = 1920;
        a.fps = 30;
        return a;
    }
    // The facts about the source are passed in by hand, so no probe runs. On failure an empty text
    // is returned, so the comparison that follows fails too instead of reading a missing plan.
    std::string argv(const TranscodeArgs& a, SourceFacts f) {
        auto p = build_transcode(a, f);
        EXPECT_TRUE(p) << p.error();
        return p ? joined(p->args) : "";
    }
};

TEST_F(TranscodeArgv, ExamplesOfTheArgumentList) {
    std::string v = "scale=1080:1920:force_original_aspect_ratio=decrease,pad=1080:1920:(ow-iw)/2:(oh-ih)/2:color=black,fps=30";
    std::string tail = "-pix_fmt yuv420p -c:a aac -b:a 192k -shortest -movflags +faststart " + out;
    // An image without a duration is shown for 3 s. The silent track is far longer than any clip,
    // and -shortest cuts it to the picture.
    EXPECT_EQ(argv(base(img), {.image = true}),
              "-y -loop 1 -framerate 30 -t 3.000 -i " + img +
                  " -f lavfi -t 99999 -i anullsrc=r=44100:cl=stereo -vf " + v + " -map 0:v -map 1:a " + enc + " " + tail);
    auto trimmed = base(in);
    trimmed.trimStart = 2;
    trimmed.trimLen = 4;
    // The seek stands before -i, so it applies to the input, while -t stands after the inputs and
    // limits the output. The question mark in 0:a? lets the mapping pass if there is no sound
    // stream.
    EXPECT_EQ(argv(trimmed, {.sound = true}),
              "-y -ss 2.000 -i " + in + " -t 4.000 -vf " + v + " -map 0:v -map 0:a? " + enc + " " + tail);
    trimmed.trimStart.reset();
    EXPECT_EQ(argv(trimmed, {}), "-y -i " + in + " -f lavfi -t 99999 -i anullsrc=r=44100:cl=stereo -t 4.000 -vf " + v +
                                      " -map 0:v -map 1:a " + enc + " " + tail);
    // Speed: the picture keeps a constant rate, the sound follows with atempo,
    // and a trimmed clip lasts trimLen/S.
    auto fast = base(in);
    fast.speed = 1.5f;
    EXPECT_EQ(argv(fast, {.sound = true, .duration = 6}),
              "-y -i " + in + " -vf " + v + ",setpts='PTS/1.500',fps=30 -map 0:v -map 0:a? -fps_mode passthrough -bf 0 " +
                  enc + " -pix_fmt yuv420p -c:a aac -b:a 192k -af atempo=1.500 -shortest -movflags +faststart " + out);
    auto slow = base(in);
    // The speed is raised to 0.5 before the length is worked out, so 2 s of source lasts 2/0.5 = 4
    // s. Using the raw 0.2 would give 10 s.
    slow.speed = 0.2f;  // used as 0.5
    slow.trimLen = 2;
    EXPECT_THAT(argv(slow, {.sound = true}), HasSubstr("-t 4.000 -vf"));
}

TEST_F(TranscodeArgv, DerivedValuesAndCurves) {
    auto a = base(in);
    // Sizes are raised to 16, the frame rate to 1, and the volume is held to 2.
    a.width = 0;
    a.height = 8;
    a.fps = 0;
    a.volume = 5;
    EXPECT_THAT(argv(a, {}), HasSubstr("scale=16:16:force_original_aspect_ratio=decrease,pad=16:16:(ow-iw)/2:(oh-ih)/2:color=black,fps=1 "));
    EXPECT_THAT(argv(a, {}), HasSubstr("-af volume=2.000 "));  // the silent track too
    a = base(in);
    // Volume 0 adds no volume filter, so -af holds only the tempo. Speed 3 is held to 2 for
    // picture and sound alike, which keeps them in step.
    a.volume = 0;
    a.speed = 3;
    a.speedCurve = "Ease_In";  // names no curve
    std::string s = argv(a, {.sound = true, .duration = 4});
    EXPECT_THAT(s, HasSubstr(",setpts='PTS/2.000',fps=30 "));
    EXPECT_THAT(s, HasSubstr("-af atempo=2.000 "));
    a.speed = 1;
    a.speedCurve = "pulse";
    s = argv(a, {.sound = true, .duration = 4});
    // The sine shifts a frame by at most 0.08*4 = 0.32 s, at t=1 and t=3, and by nothing at 0, 2
    // and 4. The clip therefore keeps its length and the sound needs no atempo. The last setpts
    // numbers the frames evenly again after the shift.
    EXPECT_THAT(s, HasSubstr(",setpts='PTS/1.000+0.08*4.000/(1.000*TB)*sin(2*PI*PTS*TB/4.000)',fps=30,setpts=N/(30*TB)"));
    EXPECT_THAT(s, Not(HasSubstr("-af")));
    a.speedCurve.reset();
    s = argv(a, {.sound = true, .duration = 4});
    EXPECT_THAT(s, Not(HasSubstr("fps_mode")));
    // An image is never retimed and shows its given duration.
    auto i = base(img);
    // The speed is ignored for an image, and a duration of 0.1 is too short to count, so the
    // default of 3 s applies.
    i.speed = 2;
    i.duration = 0.1;
    EXPECT_THAT(argv(i, {.image = true}), HasSubstr("-t 3.000 -i"));
    i.duration = 7.25;
    EXPECT_THAT(argv(i, {.image = true}), AllOf(HasSubstr("-t 7.250 -i"), Not(HasSubstr("setpts"))));
    // trimLen 0.04 is no trim; with no probe, D is 5 but no -t.
    auto t = base(in);
    t.trimLen = 0.04;
    EXPECT_THAT(argv(t, {.sound = true}), Not(HasSubstr(" -t ")));
}

TEST_F(TranscodeArgv, LabelledChainsAndAlpha) {
    auto a = base(in);
    // The background name is compared without case. Blur needs the source twice, which a plain -vf
    // chain cannot express, so the labelled graph is used and its result has to be mapped by name.
    a.bg = "BLUR";
    EXPECT_THAT(argv(a, {.sound = true}), HasSubstr("-filter_complex [0:v]split=2[b0][f0];"));
    EXPECT_THAT(argv(a, {.sound = true}), HasSubstr("fps=30[vout] -map [vout]"));
    // A mask is laid on the background before yuv420p in an MP4 part...
    a = base(in);
    a.mask = vx::records::MaskSpec{.maskType = "circle"};
    std::string s = argv(a, {.sound = true});
    // The mask is multiplied by the alpha already there, so earlier transparency survives. The
    // colour source never ends by itself; shortest=1 stops it with the clip.
    EXPECT_THAT(s, HasSubstr("*alpha(X,Y)'[fa0];color=c=black:s=1080x1920:r=30[fb0];[fb0][fa0]overlay=shortest=1[vout]"));
    EXPECT_THAT(s, HasSubstr("-pix_fmt yuv420p"));
    // ...and kept in an .mkv overlay part.
    a.output = (home.root() / "ov.mkv").string();
    s = argv(a, {.sound = true});
    // The extension of the output decides: an .mkv keeps its alpha in yuva420p for a later
    // overlay, so nothing is laid beneath it, and the MP4-only movflags are left out.
    EXPECT_THAT(s, AllOf(HasSubstr("-c:v ffv1 -pix_fmt yuva420p"), Not(HasSubstr("[fa0]")), Not(HasSubstr("movflags"))));
    // A keyed clip on an explicit colour uses the keyed canvas; on black the combined alpha.
    a = base(in);
    a.chroma = ChromaSpec{.key = "green"};
    a.bg = "white";
    EXPECT_THAT(argv(a, {.sound = true}), HasSubstr("[bg];[bg][fg]overlay=(W-w)/2:(H-h)/2,fps=30[vout]"));
    a.bg = "black";
    EXPECT_THAT(argv(a, {.sound = true}), HasSubstr(",format=rgba,geq=r='r(X,Y)':g='g(X,Y)-153.000000*"));
}

TEST_F(TranscodeArgv, MissingAndUnsafeInputs) {
    auto a = base((home.root() / "nope.png").string());
    a.output = (home.root() / "newdir" / "x.mp4").string();
    // The input is checked before the output folder is created, so a failed call leaves nothing
    // behind.
    auto r = transcode_video(a);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "视频文件不存在: " + a.input);
    EXPECT_FALSE(fs::exists(home.root() / "newdir"));
    a.input = "http://example.invalid/x.mp4";
    EXPECT_FALSE(build_transcode(a, {}));
    // A relative output that starts with "-" cannot pass for an option.
    a = base(in);
    a.output = "-parts/clip.mp4";
    auto p = build_transcode(a, {});
    ASSERT_TRUE(p);
    // The argument and the output field must carry the same spelling, because run_ffmpeg refuses
    // an output that no argument names.
    EXPECT_EQ(p->args.back(), "./-parts/clip.mp4");
    EXPECT_EQ(p->output, fs::path("./-parts/clip.mp4"));
}

// ---- final render graph ----

class RenderGraphTest : public ::testing::Test {
protected:
    vx::testing::TestHome home;
    std::string ov = touch(home.root() / "ov.mp4").string();
    std::string music = touch(home.root() / "music.m4a").string();
    std::string voice = touch(home.root() / "voice.m4a").string();

    // Each call starts a new graph in which input 0 is the main video, so overlay 0 reads [1:v].
    // The step moves video_label on to its own result, and the next step reads from there; that is
    // how the steps are chained.
    std::string overlay(OverlaySpec o, size_t i = 0) {
        RenderGraph g;
        o.file = ov;
        auto r = overlay_step(g, o, i);
        EXPECT_TRUE(r) << r.error();
        EXPECT_EQ(g.video_label, "[ov" + std::to_string(i) + "]");
        return g.text;
    }
};

TEST_F(RenderGraphTest, OverlaySteps) {
    // Its own frames start at the overlay's start.
    EXPECT_EQ(overlay({.start = 2, .end = 5}),
              "[1:v]setpts=PTS+2.000/TB[ovs0];[0:v][ovs0]overlay=0:0:eof_action=pass:enable='between(t,2.000,5.000)'[ov0];");
    // A start of 0 needs no time shift, so the input goes straight into the overlay without a
    // label between.
    EXPECT_EQ(overlay({.start = 0, .end = 1}), "[0:v][1:v]overlay=0:0:eof_action=pass:enable='between(t,0.000,1.000)'[ov0];");
    // An end before the start is moved to 0.01 s after it, so that the window is never empty.
    EXPECT_THAT(overlay({.start = 4, .end = 3}), HasSubstr("between(t,4.000,4.010)"));
    EXPECT_THAT(overlay({.start = -1, .end = 3}), HasSubstr("between(t,0.000,3.000)"));
    // Giving a position or a scale switches from the 0:0 placement to one measured from the
    // centre, in percent of the frame: x=10 on a width of 1080 is 108 pixels to the right.
    // Halving, cutting and doubling makes the size even, so 101 becomes 100.
    std::string moved = overlay({.start = 0, .end = 3, .x = 10, .scale = 1});
    EXPECT_THAT(moved, HasSubstr("[1:v]scale=trunc(iw*1.000/2)*2:trunc(ih*1.000/2)*2[ovs0];"));
    EXPECT_THAT(moved, HasSubstr("overlay=(W-w)/2+W*10.00/100:(H-h)/2+H*0.00/100:"));
    EXPECT_THAT(overlay({.x = 80, .scale = 5}), HasSubstr("scale=trunc(iw*3.000/2)*2"));
    EXPECT_THAT(overlay({.x = 80, .scale = 5}), HasSubstr("W*50.00/100"));
    EXPECT_THAT(overlay({.scale = 0.1}), HasSubstr("iw*0.200/2"));
    EXPECT_THAT(overlay({.opacity = 0.9995}), Not(HasSubstr("colorchannelmixer")));
    EXPECT_THAT(overlay({.opacity = 0.5}), HasSubstr("format=rgba,colorchannelmixer=aa=0.500"));
    EXPECT_THAT(overlay({.flip = " hv "}), HasSubstr("hflip,vflip"));
    EXPECT_THAT(overlay({.flip = "H"}), Not(HasSubstr("flip")));
    // The crop is made by clearing alpha outside the kept area, not by cutting the picture, so the
    // overlay keeps its size and place. As with clips, a side stops at 45%.
    EXPECT_THAT(overlay({.crop = vx::records::CropSpec{.l = 50}}), HasSubstr("gte(X,W*0.4500)*lte(X,W*1.0000)"));
    EXPECT_THAT(overlay({.crop = vx::records::CropSpec{}}), Not(HasSubstr("geq")));
    EXPECT_THAT(overlay({.rotate = 400}), HasSubstr("rotate=400.000*PI/180:bilinear=0:fillcolor=black@0"));
}

TEST_F(RenderGraphTest, OverlayKeyframesUseTheOverlayStartAsTimeBase) {
    // Keyframe times count from the overlay's start, so at t=2.5 the local time is 1 s and x is
    // 10*1/2 = 5 percent. The inner max holds the first value before the start.
    std::string t = overlay({.start = 1.5, .end = 4, .kf = std::vector<KfPt>{{.t = 0, .x = 0}, {.t = 2, .x = 10}}});
    std::string e = "if(lt((t-1.500),2.000),(0.0000+(10.0000-0.0000)*(max((t-1.500),0.000)-0.000)/2.000),10.0000)";
    EXPECT_THAT(t, HasSubstr("overlay='((W-w)/2+W*(0.0000+(" + e + "))/100)':(H-h)/2+H*0.00/100:"));
    std::string sc = overlay({.start = 1.5, .end = 4, .kf = std::vector<KfPt>{{.t = 0}, {.t = 2, .scale = 2}}});
    // Without eval=frame the scale filter would work out its size once and the zoom would stand
    // still.
    EXPECT_THAT(sc, HasSubstr("scale=eval=frame:w='trunc(iw*1.0000*(if(lt((t-1.500),2.000)"));
    // Opacity alone does not transform the overlay; equal times give d = 0.001.
    std::string op = overlay({.kf = std::vector<KfPt>{{.t = 1, .opacity = 1}, {.t = 1, .opacity = 0}}});
    EXPECT_THAT(op, HasSubstr("/0.001)"));
    EXPECT_THAT(op, HasSubstr("overlay=0:0:"));
    // A single keyframe cannot describe a change, so no time expression is built.
    EXPECT_THAT(overlay({.kf = std::vector<KfPt>{{.t = 1, .x = 3}}}), Not(HasSubstr("if(")));
}

TEST_F(RenderGraphTest, BlendModesUseTheBlendFilterThroughTheLayerAlpha) {
    EXPECT_THAT(overlay({.blendMode = "normal"}), Not(HasSubstr("blend")));
    EXPECT_THAT(overlay({.blendMode = " Normal "}), Not(HasSubstr("blend")));
    std::string m = overlay({.start = 0, .end = 2, .blendMode = "multiply"});
    EXPECT_THAT(m, Not(HasSubstr("blend_mode")));
    // The blend filter needs two pictures of the same size, so the layer is placed on a fully
    // transparent copy of the frame first. The mode applies to the colour planes only; the fourth,
    // alpha, stays normal.
    EXPECT_THAT(m, HasSubstr("[0:v]split=2[ovb0][ovc0];[ovc0]format=rgba,colorchannelmixer=aa=0[ovk0];"));
    EXPECT_THAT(m, HasSubstr("blend=c0_mode=multiply:c1_mode=multiply:c2_mode=multiply:c3_mode=normal[ovw0];"));
    EXPECT_THAT(m, HasSubstr("[ovd0][ovw0]overlay=0:0:enable='between(t,0.000,2.000)'[ov0];"));
    EXPECT_THAT(overlay({.blendMode = "x;drawtext=text=hi"}), HasSubstr("c0_mode=x\\;drawtext=text=hi:"));
}

TEST_F(RenderGraphTest, MissingOverlayAppendsNothing) {
    RenderGraph g;
    // The file is checked before anything is appended, so a failed step leaves the graph
    // unchanged.
    auto r = overlay_step(g, {.file = (home.root() / "gone.mp4").string()}, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "叠加片段文件不存在: " + (home.root() / "gone.mp4").string());
    EXPECT_EQ(g.text, "");
}

TEST_F(RenderGraphTest, SubtitleSegment) {
    RenderGraph g;
    SubSpec s{.text = "你好", .start = 1, .end = 3.5, .fontSize = 64, .color = "#FFD500", .stroke = "#000000",
              .fontFamily = "simhei", .strokeWidth = 3, .position = "bottom", .animation = "fadeup"};
    ASSERT_TRUE(subtitle_step(g, s, 0, home.root()));
    ASSERT_EQ(g.temp_files.size(), 1u);
    // The text travels in a file, not in the graph, so it needs no filter escaping, and
    // expansion=none keeps percent signs literal. The file has to exist until ffmpeg has read it.
    EXPECT_EQ(vx::testing::read_file(g.temp_files[0]), "你好");
    std::string font = subtitle_font_file("simhei", "你好");
    EXPECT_THAT(font, HasSubstr("wqy"));  // the installed CJK font, through fontconfig
    // At t=1.25 the clip term is 0.5, so the text is half opaque and 20 pixels below its final
    // place; from 1.5 s it rests.
    EXPECT_EQ(g.text, "[0:v]drawtext=fontfile=" + filter_value(font) + ":textfile=" +
                          filter_value(g.temp_files[0].string()) +
                          ":expansion=none:fontsize=64:fontcolor=0xFFD500:borderw=3:bordercolor=0x000000:"
                          "x='(w-text_w)/2':y='h-text_h-40+(1-clip((t-1.000)/0.5,0,1))*40':"
                          "alpha='clip((t-1.000)/0.5,0,1)':enable='between(t,1,3.5)'[v0];");
    EXPECT_EQ(g.video_label, "[v0]");

    // Font sizes start at 12, borders end at 12 and vanish at 0.4, and padding is rounded and
    // never negative. With a start of -2 the fade counts from 0, while the enable window keeps the
    // given -2.
    struct Case {
        SubSpec s;
        std::vector<std::string> has, lacks;
    } cases[] = {
        {{.fontSize = 11}, {"fontsize=12:"}, {}},
        {{.fontSize = 13}, {"fontsize=13:"}, {}},
        {{.stroke = "#000", .strokeWidth = 0.4}, {}, {"borderw"}},
        {{.stroke = "red", .strokeWidth = 20}, {"borderw=12:bordercolor=red"}, {}},
        {{.stroke = " ", .strokeWidth = 5}, {}, {"borderw"}},
        {{.bgColor = "black", .bgOpacity = 1.5, .bgPad = 59.6}, {":box=1:boxcolor=black@1.00:boxborderw=60"}, {}},
        {{.bgColor = "black", .bgPad = -5}, {"boxborderw=0"}, {}},
        {{.position = "TOP"}, {"y='40'"}, {}},
        {{.position = "center"}, {"y='(h-text_h)/2'"}, {}},
        {{.start = -2, .animation = "FadeIn"}, {"alpha='clip((t-0.000)/0.5,0,1)'", "between(t,-2,"}, {}},
        {{.animation = "slide"}, {}, {"alpha="}},
        {{.animation = "fadeleft"}, {"x='(w-text_w)/2-(1-clip((t-0.000)/0.6,0,1))*80'"}, {}},
        {{.start = 1.25, .end = 4}, {"between(t,1.25,4)"}, {}},
        {{.color = "red'[x];"}, {"fontcolor=red\\\\\\'\\[x\\]\\;"}, {}},
    };
    for (auto& c : cases) {
        RenderGraph one;
        ASSERT_TRUE(subtitle_step(one, c.s, 0, home.root()));
        for (auto& h : c.has) EXPECT_THAT(one.text, HasSubstr(h));
        for (auto& l : c.lacks) EXPECT_THAT(one.text, Not(HasSubstr(l)));
    }
    RenderGraph bad;
    // The folder does not exist, so the text file cannot be written and the step reports that.
    auto r = subtitle_step(bad, {.text = "x"}, 0, home.root() / "no" / "dir");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), HasSubstr("写字幕临时文件失败: "));
}

TEST_F(RenderGraphTest, AudioMixOverABase) {
    RenderGraph g;
    std::vector<AudioTrackSpec> tracks{{.file = music, .ducking = true},
                                       {.file = voice, .delay = 4, .duration = 3}};
    auto label = audio_mix_step(g, tracks, {.total = 12});
    ASSERT_TRUE(label);
    EXPECT_EQ(*label, "[aout]");
    // A filter output can be read only once, so the voice is split: one copy joins the video's
    // sound as the key that lowers the music, the other is heard in the mix. The trim comes before
    // the delay, so 3 s counts from the track's own beginning. normalize=0 keeps amix from
    // lowering every input.
    EXPECT_EQ(g.text,
              "[1:a]volume=1.000,adelay=0:all=1[a0];"
              "[2:a]volume=1.000,atrim=0:3.000,adelay=4000:all=1[a1];"
              "[a1]asplit=2[a1c0][a1c1];"
              "[0:a][a1c0]amix=inputs=2:duration=longest:normalize=0[side];"
              "[a0][side]sidechaincompress=threshold=0.050:ratio=14.3:attack=20.0:release=300.0:makeup=1[d0];"
              "[0:a][d0][a1c1]amix=inputs=3:duration=first:normalize=0[aout];");

    // Muted video: silence of the total length is the base; no key without voices.
    RenderGraph m;
    auto l2 = audio_mix_step(m, {{.file = music, .ducking = true}}, {.total = 6, .video_muted = true, .loudness = -3});
    ASSERT_TRUE(l2);
    EXPECT_EQ(*l2, "[anorm]");
    EXPECT_EQ(m.text,
              "[1:a]volume=1.000,adelay=0:all=1[a0];anullsrc=r=48000:cl=stereo:d=6.000[abase];"
              "[abase][a0]amix=inputs=2:duration=first:normalize=0[aout];[aout]loudnorm=I=-5.0:TP=-1.5:LRA=11[anorm]");
}

TEST_F(RenderGraphTest, AudioMixLabelsAndTrackChains) {
    RenderGraph g;
    // Untouched sound is returned as a plain stream specifier for -map, without the brackets of a
    // filter label.
    EXPECT_EQ(*audio_mix_step(g, {}, {}), std::optional<std::string>("0:a"));
    EXPECT_EQ(g.text, "");
    // With the video muted and no tracks there is nothing to normalise, so no label is returned
    // even though a loudness was asked for.
    EXPECT_EQ(*audio_mix_step(g, {}, {.video_muted = true, .loudness = -14}), std::nullopt);
    EXPECT_EQ(*audio_mix_step(g, {}, {.loudness = -60}), std::optional<std::string>("[anorm]"));
    EXPECT_EQ(g.text, "[0:a]loudnorm=I=-40.0:TP=-1.5:LRA=11[anorm]");

    // Volume is held to 0..2. A fade-out as long as the track or longer is dropped, because it
    // would have to start at 0 or earlier; one of 2 s in a total of 10 starts at 8. Without a
    // duration the total is used. The fx settings run before the volume and the named effect after
    // it.
    struct Case {
        AudioTrackSpec t;
        double total;
        std::string chain;
    } cases[] = {
        {{.volume = 3}, 10, "volume=2.000,adelay=0:all=1"},
        {{.volume = -1}, 10, "volume=0.000,adelay=0:all=1"},
        {{.delay = -1}, 10, "volume=1.000,adelay=0:all=1"},
        {{.delay = 1.2}, 10, "volume=1.000,adelay=1200:all=1"},
        {{.volCurve = "FadeIn"}, 0, "volume='1.000*min(t/0.100,1)':eval=frame,adelay=0:all=1"},
        {{.fadeOut = 5, .duration = 4}, 10, "volume=1.000,atrim=0:4.000,adelay=0:all=1"},
        {{.fadeOut = 4, .duration = 4}, 10, "volume=1.000,atrim=0:4.000,adelay=0:all=1"},
        {{.fadeIn = 1, .fadeOut = 2}, 10, "volume=1.000,afade=in:st=0:d=1.000,afade=out:st=8.000:d=2.000,adelay=0:all=1"},
        {{.duration = 0}, 10, "volume=1.000,adelay=0:all=1"},
        {{.audioFx = " Phone ", .fx = {.eqLow = 2}},
         10,
         "equalizer=f=100:width_type=o:width=2:g=2.0,volume=1.000,highpass=f=300,lowpass=f=3400,adelay=0:all=1"},
    };
    for (auto& c : cases) {
        RenderGraph one;
        c.t.file = music;
        ASSERT_TRUE(audio_mix_step(one, {c.t}, {.total = c.total}));
        EXPECT_THAT(one.text, HasSubstr("[1:a]" + c.chain + "[a0];")) << c.chain;
    }
    // Ducking parameters are clamped; a ducking track without any key is mixed as it is.
    RenderGraph d;
    ASSERT_TRUE(audio_mix_step(d, {{.file = music, .ducking = true, .duckAmount = 2, .duckThreshold = 0,
                                    .duckAttack = 0, .duckRelease = 10000}},
                               {.total = 5}));
    EXPECT_THAT(d.text, HasSubstr("threshold=0.001:ratio=20.0:attack=1.0:release=5000.0"));
    RenderGraph nokey;
    // Muting the video takes away the last possible key, so the music is mixed without
    // compression.
    ASSERT_TRUE(audio_mix_step(nokey, {{.file = music, .ducking = true}}, {.total = 5, .video_muted = true}));
    EXPECT_THAT(nokey.text, Not(HasSubstr("sidechaincompress")));
    // A missing track stops the mix.
    RenderGraph miss;
    auto r = audio_mix_step(miss, {{.file = music}, {.file = (home.root() / "none.mp3").string()}}, {.total = 5});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "BGM 文件不存在: " + (home.root() / "none.mp3").string());
}

TEST_F(RenderGraphTest, FinalizeArgumentLists) {
    std::string video = touch(home.root() / "joined.mp4").string();
    std::string out = (home.root() / "final.mp4").string();
    FinalizeArgs a{.video = video, .total = 12, .out = out};
    // With nothing to change, the streams are copied and the total is not applied.
    auto copy = build_finalize(a, home.root(), true);
    ASSERT_TRUE(copy);
    EXPECT_TRUE(copy->copy);
    EXPECT_EQ(joined(copy->args), "-y -i " + video + " -c copy " + out);

    a.videoMuted = true;
    a.total = 0.05;
    EXPECT_EQ(joined(build_finalize(a, home.root(), true)->args),
              "-y -i " + video + " -map 0:v -an -c:v copy -c:a aac -b:a 192k -movflags +faststart " + out);
    a.videoMuted = false;
    a.loudness = -14;
    a.crf = 60;
    auto loud = build_finalize(a, home.root(), true);
    EXPECT_EQ(loud->graph, "[0:a]loudnorm=I=-14.0:TP=-1.5:LRA=11[anorm]");
    // Loudness touches only the sound, so the picture is still copied and the crf of 60 has no
    // effect. The rate is set because loudnorm can put out 192 kHz.
    EXPECT_EQ(joined(loud->args), "-y -i " + video +
                                      " -filter_complex [0:a]loudnorm=I=-14.0:TP=-1.5:LRA=11[anorm] -map 0:v -map [anorm] "
                                      "-c:v copy -c:a aac -b:a 192k -movflags +faststart -ar 48000 " + out);

    FinalizeArgs full{.video = video,
                      .audioTracks = {{.file = music}},
                      .subs = {{.text = "字幕", .start = 1, .end = 2}},
                      .overlays = {{.file = ov, .start = 0, .end = 3}},
                      .total = 12,
                      .out = out,
                      .crf = 60};
    auto f = build_finalize(full, home.root(), true);
    ASSERT_TRUE(f) << f.error();
    std::string s = joined(f->args);
    // Inputs are ordered as video, overlays, tracks, so one overlay makes the music input 2.
    // Labels in the graph rely on that order. Subtitles read [ov0] and so lie above the overlays,
    // and crf 60 is held to 51.
    EXPECT_THAT(s, HasSubstr("-y -i " + video + " -i " + ov + " -i " + music + " -filter_complex [0:v][1:v]overlay="));
    EXPECT_THAT(f->graph, HasSubstr("[ov0]drawtext="));
    EXPECT_THAT(f->graph, HasSubstr("[2:a]volume=1.000,adelay=0:all=1[a0];[0:a][a0]amix=inputs=2:duration=first:normalize=0[aout]"));
    EXPECT_THAT(s, HasSubstr("-map [v0] -map [aout] " + joined(video_encoder_args(51)) + " -pix_fmt yuv420p"));
    EXPECT_THAT(s, HasSubstr("-movflags +faststart -t 12.000 " + out));

    // A missing overlay is reported before any subtitle file is written.
    full.overlays[0].file = (home.root() / "gone.mp4").string();
    // The earlier calls already wrote subtitle files into the home folder, so an empty folder of
    // its own is needed to show that nothing was written.
    fs::create_directory(home.root() / "subs");
    auto miss = build_finalize(full, home.root() / "subs", true);
    ASSERT_FALSE(miss);
    EXPECT_EQ(miss.error(), "叠加片段文件不存在: " + full.overlays[0].file);
    EXPECT_TRUE(fs::is_empty(home.root() / "subs"));
    EXPECT_EQ(finalize_video({.video = (home.root() / "x.mp4").string(), .out = out}).error(),
              "成片文件不存在: " + (home.root() / "x.mp4").string());
}
