// Clip transcoding: one source clip (video or still image) to an MP4 part of
// a given size and rate with the clip's effects (framing, flip, keyframed
// motion, colour and lookup table, mask, chroma key, crop, picture-in-
// picture, speed and speed curves, audio effects, volume); every part has a
// picture and sound. An .mkv output keeps transparency (FFV1, yuva420p) for
// overlay parts; an .mp4 part is flattened onto its background.
#pragma once

#include "vx/video/ffmpeg_run.h"
#include "vx/json.h"
#include "vx/record.h"
#include "vx/records/render_records.h"
#include "vx/records/timeline_records.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace vx::app::video {

// The arguments of "transcode_video", by their command keys.
struct TranscodeArgs {
    std::string input;
    std::string output;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fps = 0;
    std::optional<uint32_t> crf;
    std::optional<std::string> audioBitrate;
    std::optional<uint32_t> sampleRate;
    std::optional<float> volume;
    std::optional<float> speed;
    std::optional<std::string> speedCurve;
    std::optional<vx::records::KfPoint> kfFrom;
    std::optional<vx::records::KfPoint> kfTo;
    std::optional<std::vector<vx::records::KfPointSpec>> kfPoints;
    std::optional<vx::records::ColorSpec> color;
    std::optional<vx::records::MaskSpec> mask;
    std::optional<vx::records::ChromaSpec> chroma;
    std::optional<std::string> bg;
    std::optional<double> duration;
    std::optional<double> trimStart;
    std::optional<double> trimLen;
    std::optional<std::string> flip;
    std::optional<vx::records::AudioFxSpec> audioFx;
    std::optional<vx::records::PipSpec> pip;
    std::optional<vx::records::CropSpec> crop;
};
VX_RECORD(TranscodeArgs,
    vx::field("input", &TranscodeArgs::input),
    vx::field("output", &TranscodeArgs::output),
    vx::field("width", &TranscodeArgs::width),
    vx::field("height", &TranscodeArgs::height),
    vx::field("fps", &TranscodeArgs::fps),
    vx::field("crf", &TranscodeArgs::crf).defaulted(),
    vx::field("audioBitrate", &TranscodeArgs::audioBitrate).defaulted(),
    vx::field("sampleRate", &TranscodeArgs::sampleRate).defaulted(),
    vx::field("volume", &TranscodeArgs::volume).defaulted(),
    vx::field("speed", &TranscodeArgs::speed).defaulted(),
    vx::field("speedCurve", &TranscodeArgs::speedCurve).defaulted(),
    vx::field("kfFrom", &TranscodeArgs::kfFrom).defaulted(),
    vx::field("kfTo", &TranscodeArgs::kfTo).defaulted(),
    vx::field("kfPoints", &TranscodeArgs::kfPoints).defaulted(),
    vx::field("color", &TranscodeArgs::color).defaulted(),
    vx::field("mask", &TranscodeArgs::mask).defaulted(),
    vx::field("chroma", &TranscodeArgs::chroma).defaulted(),
    vx::field("bg", &TranscodeArgs::bg).defaulted(),
    vx::field("duration", &TranscodeArgs::duration).defaulted(),
    vx::field("trimStart", &TranscodeArgs::trimStart).defaulted(),
    vx::field("trimLen", &TranscodeArgs::trimLen).defaulted(),
    vx::field("flip", &TranscodeArgs::flip).defaulted(),
    vx::field("audioFx", &TranscodeArgs::audioFx).defaulted(),
    vx::field("pip", &TranscodeArgs::pip).defaulted(),
    vx::field("crop", &TranscodeArgs::crop).defaulted())
VX_RECORD_EXTERN(TranscodeArgs)

// What the probes found out about the source.
struct SourceFacts {
    bool image = false;
    bool sound = false;
    std::optional<double> duration;  // probed video duration, when it worked
};

struct TranscodePlan {
    std::vector<std::string> args;  // ffmpeg's arguments, without the program
    std::filesystem::path output;   // the final output path
    double seconds = 0;             // expected output length (progress)
};

// Whether ffprobe finds an audio stream in the file (false when it cannot run).
bool has_audio_stream(const std::filesystem::path& path);

// The argument list for the given source facts; no process runs. Fails only
// when the input is not usable (missing: kVideoMissing).
std::expected<TranscodePlan, std::string> build_transcode(const TranscodeArgs& a, const SourceFacts& facts);

// Checks the input, probes it, creates the output folder and runs ffmpeg;
// returns the written file's path.
std::expected<std::string, std::string> transcode_video(const TranscodeArgs& a, const RunControl& control = {});

// The command body: decodes the arguments and replies with the path (a JSON string).
std::expected<vx::Json, std::string> transcode_video_command(const vx::Json& args, const RunControl& control = {});

}  // namespace vx::app::video
