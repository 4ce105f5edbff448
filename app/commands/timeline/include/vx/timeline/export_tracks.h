// The timeline's clips turned into the records of the final render and the
// join: music and voice-over tracks, subtitles, overlay keyframes and the
// transitions at the boundaries of joined clips. Pure functions, one pass
// over their input each; nothing is read from disk.
#pragma once

#include "vx/records/render_records.h"
#include "vx/records/timeline_records.h"

#include <cstddef>
#include <vector>

namespace vx::app::timeline {

using records::AudioTrackSpec;
using records::KfPointSpec;
using records::KfPt;
using records::SubSpec;
using records::TimelineClip;
using records::TransitionSpec;

// One music track per clip, in order.
std::vector<AudioTrackSpec> bgm_tracks_from_clips(const std::vector<TimelineClip>& clips);
// One voice-over track per main clip that has both a video and a voice file.
std::vector<AudioTrackSpec> voice_tracks_from_clips(const std::vector<TimelineClip>& clips);
// One subtitle per clip, in order.
std::vector<SubSpec> subtitles_from_clips(const std::vector<TimelineClip>& clips);
// Every property of each point present.
std::vector<KfPt> overlay_keyframes_from_points(const std::vector<KfPointSpec>& points);
// After skipping `skip` clips: the transition of every clip that has one.
std::vector<TransitionSpec> explicit_transitions(const std::vector<TimelineClip>& clips, std::size_t skip);
// After skipping `skip` clips: one per clip, ("fadeblack", 0.5) where it has none.
std::vector<TransitionSpec> boundary_transitions(const std::vector<TimelineClip>& clips, std::size_t skip);
// The join's list for `parts` parts: the explicit list when it covers every
// boundary, else the boundary list.
std::vector<TransitionSpec> join_transitions(const std::vector<TimelineClip>& clips, std::size_t parts);

}  // namespace vx::app::timeline
