// Joining clips with an xfade transition at every boundary, re-encoded into
// one MP4. Each outgoing clip is held on its last frame for the length of
// its transition, so transition j starts where clip j-1 really ends, the
// joined sound (back to back, each clip's sound cut or padded to its
// picture) stays in step, and the total equals the sum of the clip lengths.
#pragma once

#include "vx/video/ffmpeg_run.h"
#include "vx/json.h"
#include "vx/records/timeline_records.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vx::app::video {

// The 56 accepted transition names.
const std::vector<std::string>& accepted_transitions();
// Names this ffmpeg's xfade offers (read once from "-h filter=xfade").
const std::set<std::string>& available_transitions();
// Accepted name, else "fadeblack"; a name this ffmpeg lacks goes to its
// nearest relative (cover*/reveal* → slide*, *wind → wipe*), else fadeblack.
std::string transition_name(std::string_view requested, const std::set<std::string>& available);

struct XfadeClip {
    double duration = 0;  // the picture's real length
    bool has_audio = true;
    std::uint32_t width = 0, height = 0;
};
struct XfadePlan {
    std::string graph;
    std::string video_label;
    double total = 0;
};
// The filter graph for measured clips; fails when a clip cannot hold a
// transition of at least 0.1 s plus one frame.
std::expected<XfadePlan, std::string> xfade_graph(const std::vector<XfadeClip>& clips,
                                                  const std::vector<records::TransitionSpec>& transitions,
                                                  double fps, std::uint32_t sample_rate,
                                                  const std::set<std::string>& available);

struct TransitionJoin {
    std::vector<std::string> parts;
    std::vector<double> durations;  // used where a part cannot be measured
    std::vector<records::TransitionSpec> transitions;
    std::string out;
    std::optional<std::uint32_t> crf;
    std::optional<std::string> audio_bitrate;
    std::optional<std::uint32_t> sample_rate;
};
std::expected<std::string, std::string> concat_with_transitions(const TransitionJoin& j,
                                                                const RunControl& control = {});

namespace commands {
std::expected<Json, std::string> concat_with_transitions(const TransitionJoin& j);
}

}  // namespace vx::app::video
