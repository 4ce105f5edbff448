// The final render of a timeline: one ffmpeg run that lays the picture
// overlays over the joined video, burns in the subtitles, mixes the audio
// tracks (with ducking and loudness normalisation) and encodes the result,
// or copies the video when there is nothing to add.
#pragma once

#include "vx/video/ffmpeg_run.h"
#include "vx/json.h"
#include "vx/record.h"
#include "vx/records/render_records.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vx::app::video {

// The arguments of "finalize_video", by their command keys.
struct FinalizeArgs {
    std::string video;
    std::vector<vx::records::AudioTrackSpec> audioTracks;
    std::vector<vx::records::SubSpec> subs;
    std::vector<vx::records::OverlaySpec> overlays;
    double total = 0;
    std::string out;
    bool videoMuted = false;
    std::optional<uint32_t> crf;
    std::optional<std::string> audioBitrate;
    std::optional<uint32_t> sampleRate;
    std::optional<double> loudness;
};
VX_RECORD(FinalizeArgs,
    vx::field("video", &FinalizeArgs::video),
    vx::field("audioTracks", &FinalizeArgs::audioTracks),
    vx::field("subs", &FinalizeArgs::subs),
    vx::field("overlays", &FinalizeArgs::overlays),
    vx::field("total", &FinalizeArgs::total),
    vx::field("out", &FinalizeArgs::out),
    vx::field("videoMuted", &FinalizeArgs::videoMuted),
    vx::field("crf", &FinalizeArgs::crf).defaulted(),
    vx::field("audioBitrate", &FinalizeArgs::audioBitrate).defaulted(),
    vx::field("sampleRate", &FinalizeArgs::sampleRate).defaulted(),
    vx::field("loudness", &FinalizeArgs::loudness).defaulted())
VX_RECORD_EXTERN(FinalizeArgs)

struct FinalizePlan {
    std::vector<std::string> args;  // ffmpeg's arguments, without the program
    std::filesystem::path output;
    bool copy = false;              // copy mode: nothing to add
    std::string graph;              // the filter graph text (empty in copy mode)
};

// True when nothing is added: the video is copied as it is.
bool finalize_is_copy(const FinalizeArgs& a);

// The argument list; subtitle texts are written into `temp_dir`. No process
// runs. `video_has_audio` tells whether the video carries its own sound.
std::expected<FinalizePlan, std::string> build_finalize(const FinalizeArgs& a, const std::filesystem::path& temp_dir,
                                                        bool video_has_audio);

// Checks, builds, runs; returns the written file's path. Subtitle texts live
// in a private folder of this render, removed once ffmpeg has run.
std::expected<std::string, std::string> finalize_video(const FinalizeArgs& a, const RunControl& control = {});

// The command body: decodes the arguments and replies with the path (a JSON string).
std::expected<vx::Json, std::string> finalize_video_command(const vx::Json& args, const RunControl& control = {});

}  // namespace vx::app::video
