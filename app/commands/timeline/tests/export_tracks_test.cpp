// The export track conversions: music, voice-over, subtitles, keyframes and
// transitions, with the defaults a clip's unset fields take.
#include "vx/timeline/export_tracks.h"

#include <gtest/gtest.h>

namespace vx::app::timeline {
namespace {

// Each test feeds clips to a conversion and compares the resulting list with literal values, so a
// changed default shows up here. The helper starts from a default clip and lets a callback set
// only the fields that matter, leaving the others unset. The conversions differ in which clips
// they skip and which fields they carry over, and the tests pin both.
TimelineClip clip(std::function<void(TimelineClip&)> set) {
    TimelineClip c;
    set(c);
    return c;
}

TEST(ExportTracks, EmptyInputsGiveEmptyLists) {
    EXPECT_TRUE(bgm_tracks_from_clips({}).empty());
    EXPECT_TRUE(voice_tracks_from_clips({}).empty());
    EXPECT_TRUE(subtitles_from_clips({}).empty());
    EXPECT_TRUE(overlay_keyframes_from_points({}).empty());
    EXPECT_TRUE(explicit_transitions({}, 1).empty());
    EXPECT_TRUE(boundary_transitions({}, 1).empty());
    // A single clip has no neighbour, so there is no boundary to fill even with the default
    // transition.
    EXPECT_TRUE(boundary_transitions({TimelineClip{}}, 3).empty());
}

TEST(ExportTracks, MusicTracks) {
    auto tracks = bgm_tracks_from_clips({
        TimelineClip{},
        clip([](auto& c) { c.start = -2.0; }),
        clip([](auto& c) {
            c.audioPath = "m.mp3";
            c.start = 3.0;
            c.voiceVolume = 0.4;
            c.ducking = true;
            c.duckAmount = 0.5;
            c.audioProc = records::AudioFxSpec{1, 0, 0, 0, 0, "mono"};
            c.trimStart = 9.0;
            c.duration = 4;
        }),
    });
    ASSERT_EQ(tracks.size(), 3u);
    // Only the file is set by hand; the comparison then covers every field that takes part in the
    // record's equality.
    AudioTrackSpec plain;  // what a bare clip gives: the record's own defaults
    plain.file = "";
    EXPECT_TRUE(tracks[0] == plain);
    // A start of -2.0 is raised to 0.0, since a track cannot be delayed by a negative time.
    EXPECT_EQ(tracks[1].delay, 0.0);
    EXPECT_EQ(tracks[2].file, "m.mp3");
    EXPECT_EQ(tracks[2].delay, 3.0);
    EXPECT_EQ(tracks[2].volume, 0.4);
    EXPECT_TRUE(tracks[2].ducking);
    EXPECT_EQ(tracks[2].duckAmount, 0.5);
    // The clip turned ducking on without giving a release time, so the default stays.
    EXPECT_EQ(tracks[2].duckRelease, 300.0);
    EXPECT_EQ(tracks[2].fx.channels, "mono");
    EXPECT_EQ(tracks[2].duration, std::nullopt);  // trimStart and duration are not carried
}

TEST(ExportTracks, VoiceOverTracks) {
    // Three clips go in and two tracks come out: the first has a voice file but no video path, so
    // it is skipped.
    auto tracks = voice_tracks_from_clips({
        clip([](auto& c) { c.voicePath = "only-voice.wav"; }),
        clip([](auto& c) {
            c.videoPath = "v.mp4";
            c.voicePath = "a.wav";
            c.start = -2.0;
            c.ducking = true;
            c.duckAmount = 0.1;
            c.volCurve = "pulse";
        }),
        clip([](auto& c) {
            c.videoPath = "v.mp4";
            c.voicePath = "b.wav";
            c.start = 4.0;
            c.duration = 2.5;
            c.voiceVolume = 0.3;
        }),
    });
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0].file, "a.wav");
    EXPECT_EQ(tracks[0].delay, 0.0);
    // This clip sets no duration, and the track gets 0.1 rather than zero.
    EXPECT_EQ(tracks[0].duration, 0.1);
    EXPECT_EQ(tracks[0].volume, 1.0);
    // Ducking is not carried into voice tracks: the clip asked for it with an amount of 0.1, but
    // the track has it off and keeps the default 0.7.
    EXPECT_FALSE(tracks[0].ducking);
    EXPECT_EQ(tracks[0].duckAmount, 0.7);
    EXPECT_EQ(tracks[0].duckThreshold, 0.05);
    EXPECT_EQ(tracks[0].duckAttack, 20.0);
    // The clip's "pulse" curve is dropped in the same way.
    EXPECT_EQ(tracks[0].volCurve, "");
    EXPECT_EQ(tracks[1].delay, 4.0);
    EXPECT_EQ(tracks[1].duration, 2.5);
    EXPECT_EQ(tracks[1].volume, 0.3);
}

TEST(ExportTracks, Subtitles) {
    auto subs = subtitles_from_clips({
        clip([](auto& c) { c.start = 3.0; c.duration = -1; c.text = "a"; }),
        clip([](auto& c) { c.duration = 2; c.textBg = "#000000"; c.fontSize = 40u; }),
    });
    ASSERT_EQ(subs.size(), 2u);
    EXPECT_EQ(subs[0].start, 3.0);
    // A negative duration counts as zero, so the end is 3.0 + 0 = 3.0 and never falls before the
    // start.
    EXPECT_EQ(subs[0].end, 3.0);
    // An unset font size comes through as 0, while stroke width, background opacity and padding
    // get real defaults.
    EXPECT_EQ(subs[0].fontSize, 0u);
    EXPECT_EQ(subs[0].strokeWidth, 3.0);
    EXPECT_EQ(subs[0].bgOpacity, 0.7);
    EXPECT_EQ(subs[0].bgPad, 12.0);
    EXPECT_EQ(subs[1].text, "");
    EXPECT_EQ(subs[1].start, 0.0);
    EXPECT_EQ(subs[1].end, 2.0);
    EXPECT_EQ(subs[1].bgColor, "#000000");
    EXPECT_EQ(subs[1].fontSize, 40u);
}

TEST(ExportTracks, OverlayKeyframesHaveEveryProperty) {
    KfPointSpec p;
    p.t = 2;
    p.x = 0.1;
    auto kf = overlay_keyframes_from_points({p});
    ASSERT_EQ(kf.size(), 1u);
    // Only t and x were set; the other properties of the point become 0.0 instead of staying
    // unset.
    EXPECT_TRUE(kf[0] == (KfPt{2, 0.1, 0.0, 0.0, 0.0, 0.0}));
}

TEST(ExportTracks, TransitionsAtBoundaries) {
    // Three clips make two boundaries, and only the middle clip names a transition, the one that
    // leads into it.
    const std::vector<TimelineClip> three{
        TimelineClip{},
        clip([](auto& c) { c.transition = TransitionSpec{"wipeleft", 1.0}; }),
        TimelineClip{},
    };
    EXPECT_EQ(explicit_transitions(three, 1), (std::vector<TransitionSpec>{{"wipeleft", 1.0}}));
    // The second boundary has no transition of its own and is filled with "fadeblack" for 0.5.
    const std::vector<TransitionSpec> boundary{{"wipeleft", 1.0}, {"fadeblack", 0.5}};
    EXPECT_EQ(boundary_transitions(three, 1), boundary);
    // The explicit list has one entry for two boundaries, so the join falls back to the filled
    // list.
    EXPECT_EQ(join_transitions(three, 3), boundary);

    // Every boundary has its own: the explicit list is the join's.
    auto all = three;
    all[2].transition = TransitionSpec{"circleopen", 0.3};
    EXPECT_EQ(join_transitions(all, 3), explicit_transitions(all, 1));
    EXPECT_EQ(explicit_transitions(all, 1), boundary_transitions(all, 1));
}

}  // namespace
}  // namespace vx::app::timeline
