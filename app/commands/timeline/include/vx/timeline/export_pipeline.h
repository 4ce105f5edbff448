// The timeline export: main clips become cached parts (black parts fill the
// gaps), the parts are joined (with transitions where the clips ask for
// them), a black tail pads the video to its length, overlays are re-encoded,
// and one final render adds music, voice-over, subtitles and overlays. Every
// ffmpeg run takes the export's stop token, so a cancel ends the running run
// at once; the cancel set is also checked between the steps.
#pragma once

#include "vx/records/reply_records.h"
#include "vx/records/timeline_records.h"
#include "vx/timeline/export_state.h"
#include "vx/timeline/parts_cache.h"

#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <vector>

namespace vx::app::timeline {

using records::ExportSettings;
using records::TimelineClip;

// One export as both entries hand it over.
struct ExportJob {
    ExportSettings settings;
    std::string taskId;
    std::vector<TimelineClip> clips;
    std::vector<double> starts;
    std::vector<TimelineClip> bgmClips;
    std::vector<TimelineClip> subsClips;
    std::vector<TimelineClip> overlayClips;
    double total = 0;
    bool audioMuted = false;
    bool videoMuted = false;
};

// What an export ended with when it has no file: a failure text, or a cancel.
struct ExportStop {
    bool cancelled = false;
    std::string message;
};

// The knobs a test turns; the defaults are the program's.
struct ExportOptions {
    PartsCacheLimits limits;
    FreeSpace free_space = timeline::free_space;
};

// "192k" -> 192000: trimmed, lower case, "k" ×1000, "m" ×1e6; unreadable
// digits count as 192.
double audio_bits_per_second(std::string_view abitrate);
// The estimated size of the finished file in bytes.
std::uint64_t estimate_export_bytes(const ExportSettings& s, double seconds);

// The pipeline: the finished file's path, or why there is none. `stop` is the
// export's stop token (the cancel set stops it).
std::expected<std::string, ExportStop> render_timeline(const ExportJob& job, const ExportContext& ctx,
                                                       std::stop_token stop, const ExportOptions& options = {});

// The whole job: the pipeline, the cover picture, the record's end, the cancel
// id removed and "editor://done" emitted.
std::expected<VideoInfo, ExportStop> run_export(const ExportJob& job, const ExportContext& ctx,
                                                const ExportOptions& options = {});

}  // namespace vx::app::timeline
