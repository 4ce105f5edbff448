// The export track conversions: music, voice-over, subtitles, keyframes and
// transitions, with the defaults the final render expects for what a clip
// leaves unset.
#include "vx/timeline/export_tracks.h"

#include <algorithm>

namespace vx::app::timeline {
namespace {
// Fallbacks for music clips that leave ducking values unset, and fixed values for voice-over.
constexpr double kDuckAmount = 0.7, kDuckThreshold = 0.05, kDuckAttack = 20, kDuckRelease = 300;
}

// Each clip yields a track, even one without an audioPath, so the result has as many entries as
// the input.
std::vector<AudioTrackSpec> bgm_tracks_from_clips(const std::vector<TimelineClip>& clips) {
    std::vector<AudioTrackSpec> out;
    out.reserve(clips.size());
    for (const auto& c : clips) {
        AudioTrackSpec t;
        t.file = c.audioPath.value_or("");
        // A missing, negative or NaN start becomes 0, since the comparison fails for NaN as well.
        t.delay = c.start && *c.start > 0 ? *c.start : 0;
        t.volume = c.voiceVolume.value_or(1.0);
        t.fadeIn = c.fadeIn.value_or(0);
        t.fadeOut = c.fadeOut.value_or(0);
        t.volCurve = c.volCurve.value_or("");
        t.audioFx = c.audioFx.value_or("");
        t.fx = c.audioProc.value_or(records::AudioFxSpec{});
        t.ducking = c.ducking.value_or(false);
        t.duckAmount = c.duckAmount.value_or(kDuckAmount);
        t.duckThreshold = c.duckThreshold.value_or(kDuckThreshold);
        t.duckAttack = c.duckAttack.value_or(kDuckAttack);
        t.duckRelease = c.duckRelease.value_or(kDuckRelease);
        out.push_back(std::move(t));
    }
    return out;
}

// Reads the main clips and takes only those with both a video and a voice path, so positions in
// the result don't match positions in the clips.
std::vector<AudioTrackSpec> voice_tracks_from_clips(const std::vector<TimelineClip>& clips) {
    std::vector<AudioTrackSpec> out;
    for (const auto& c : clips) {
        if (!c.videoPath || !c.voicePath) continue;
        AudioTrackSpec t;
        t.file = *c.voicePath;
        t.delay = std::max(c.start.value_or(0), 0.0);
        t.volume = c.voiceVolume.value_or(1.0);
        t.fadeIn = c.fadeIn.value_or(0);
        t.fadeOut = c.fadeOut.value_or(0);
        // Limits the voice to its clip's length, but never to less than 0.1 seconds.
        t.duration = std::max(c.duration, 0.1);
        t.duckAmount = kDuckAmount;
        t.duckThreshold = kDuckThreshold;
        t.duckAttack = kDuckAttack;
        t.duckRelease = kDuckRelease;
        out.push_back(std::move(t));
    }
    return out;
}

std::vector<SubSpec> subtitles_from_clips(const std::vector<TimelineClip>& clips) {
    std::vector<SubSpec> out;
    out.reserve(clips.size());
    for (const auto& c : clips) {
        SubSpec s;
        s.text = c.text.value_or("");
        s.start = std::max(c.start.value_or(0), 0.0);
        // A start of 2 and a duration of 3 give 2 to 5; a negative duration gives an end equal to
        // the start.
        s.end = s.start + std::max(c.duration, 0.0);
        s.fontSize = c.fontSize.value_or(0);
        s.color = c.color.value_or("");
        s.stroke = c.stroke.value_or("");
        s.fontFamily = c.fontFamily.value_or("");
        s.strokeWidth = c.strokeWidth.value_or(3.0);
        s.position = c.position.value_or("");
        s.animation = c.animation.value_or("");
        s.bgColor = c.textBg.value_or("");
        s.bgOpacity = c.textBgOpacity.value_or(0.7);
        s.bgPad = c.textBgPad.value_or(12.0);
        out.push_back(std::move(s));
    }
    return out;
}

// Points keep the order they came in; nothing is sorted here.
std::vector<KfPt> overlay_keyframes_from_points(const std::vector<KfPointSpec>& points) {
    std::vector<KfPt> out;
    out.reserve(points.size());
    for (const auto& p : points) out.push_back(KfPt{p.t, p.x, p.y, p.scale, p.rotate, p.opacity});
    return out;
}

// Clips without a transition leave no placeholder, so the result alone doesn't tell which boundary
// an entry belongs to.
std::vector<TransitionSpec> explicit_transitions(const std::vector<TimelineClip>& clips, std::size_t skip) {
    std::vector<TransitionSpec> out;
    for (std::size_t i = skip; i < clips.size(); ++i)
        if (clips[i].transition) out.push_back(*clips[i].transition);
    return out;
}

// One entry per clip from skip on, with half a second of "fadeblack" where the clip names none.
std::vector<TransitionSpec> boundary_transitions(const std::vector<TimelineClip>& clips, std::size_t skip) {
    std::vector<TransitionSpec> out;
    // Also keeps the unsigned subtraction below from wrapping around.
    if (skip >= clips.size()) return out;
    out.reserve(clips.size() - skip);
    for (std::size_t i = skip; i < clips.size(); ++i)
        out.push_back(clips[i].transition.value_or(TransitionSpec{"fadeblack", 0.5}));
    return out;
}

// A clip's transition belongs to the cut before it, so the first clip's is skipped. Three parts
// have two cuts: if clips two and three both name a transition, those are used as given. If only
// clip three does, 1 + 1 is not 3, and the fallback list gives clip two the default while clip
// three keeps its own.
std::vector<TransitionSpec> join_transitions(const std::vector<TimelineClip>& clips, std::size_t parts) {
    auto given = explicit_transitions(clips, 1);
    if (given.size() + 1 == parts) return given;
    return boundary_transitions(clips, 1);
}

}  // namespace vx::app::timeline
