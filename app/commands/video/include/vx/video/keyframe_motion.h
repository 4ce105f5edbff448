// Keyframed motion of a timeline clip: the five timelines (scale, x, y,
// rotate, opacity) from a two-point motion or timed keyframes, the
// piecewise-linear ffmpeg expression of a timeline, and the four filter
// pieces built from them (zoom framing, rotation, opacity, translation).
#pragma once

#include "vx/records/timeline_records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vx::app::video {

using KeyPoints = std::vector<std::pair<double, double>>;  // (time, value), ascending time

struct KeyTimelines {
    KeyPoints scale;
    KeyPoints x;
    KeyPoints y;
    KeyPoints rotate;
    KeyPoints opacity;

    bool scale_varies() const;
    bool moves() const;
};

// The derived frame values the pieces use (after clamping).
struct ClipFrame {
    uint32_t w = 16;
    uint32_t h = 16;
    uint32_t fps = 1;
    double duration = 0;  // D, seconds
    double speed = 1;     // S
};

std::optional<KeyTimelines> key_timelines(const std::optional<vx::records::KfPoint>& from,
                                          const std::optional<vx::records::KfPoint>& to,
                                          const std::optional<std::vector<vx::records::KfPointSpec>>& points,
                                          double duration);

std::string keyframe_expr(const KeyPoints& points, std::string_view var);

// The pieces; each starts with "," except the zoom framing, which is the head
// of the chain. Empty text: nothing to append.
std::string zoom_framing(const KeyTimelines& k, const ClipFrame& f);
std::string keyframe_rotation(const KeyTimelines& k, const ClipFrame& f);
std::string keyframe_opacity(const KeyTimelines& k, const ClipFrame& f);
std::string keyframe_translation(const KeyTimelines& k, const ClipFrame& f);

}  // namespace vx::app::video
