// The rows of the video tools: probing, frame analysis, peaks, proxies,
// transcoding, joining, muxing, final rendering, the encoder status and
// preference.
#include "vx/command/rows.h"

#include "vx/records/render_records.h"
#include "vx/records/timeline_records.h"
#include "vx/video/analysis.h"
#include "vx/video/concat.h"
#include "vx/video/concat_mux.h"
#include "vx/video/encoder.h"
#include "vx/video/probe.h"
#include "vx/video/render.h"
#include "vx/video/transcode.h"

namespace vx::command {

// Builds the table that ties each video tool's name to a handler and to the descriptors of its
// arguments. A handler takes the call, then its arguments as references already converted to C++
// types, and passes them to a function in vx::app::video, so the media work itself happens there.
// Descriptors pair with handler parameters by position: the JSON key "video" feeds a parameter
// called file, and "maxWidth" feeds max_width. Adding or reordering a parameter therefore means
// changing both lists together. Handlers keep no state between calls.
Rows video_commands() {
    using namespace vx::records;
    using Strs = std::vector<std::string>;
    using Str = std::string;
    Rows t;
    t.push_back(command(
        "probe_media", S,
        [](const Call&, Str& path) { return vx::app::video::commands::probe_media(path); },
        req<Str>("path")));
    t.push_back(command(
        "probe_video_duration", S,
        [](const Call&, Str& path) { return vx::app::video::commands::probe_video_duration(path); },
        req<Str>("path")));
    t.push_back(command(
        "analyze_frame", S,
        [](const Call&, Str& file, double& time) {
            return vx::app::video::commands::analyze_frame(file, time);
        },
        req<Str>("video"), req<double>("time")));
    // Only path is required. An omitted start, duration or buckets reaches the handler as an empty
    // optional and is passed on that way, so no default is chosen in this row.
    t.push_back(command(
        "audio_peaks", A,
        [](const Call&, Str& path, std::optional<double>& start, std::optional<double>& duration,
           std::optional<uint32_t>& buckets) {
            return vx::app::video::commands::audio_peaks(
                vx::app::video::PeaksRequest{path, start, duration, buckets});
        },
        req<Str>("path"), opt<double>("start"), opt<double>("duration"), opt<uint32_t>("buckets")));
    t.push_back(command(
        "ensure_video_proxy", A,
        [](const Call&, Str& input, std::optional<uint32_t>& max_width) {
            return vx::app::video::commands::ensure_video_proxy(input, max_width);
        },
        req<Str>("input"), opt<uint32_t>("maxWidth")));
    t.push_back(command(
        "cover_frame", A,
        [](const Call&, Str& file, double& time) {
            return vx::app::video::commands::cover_frame(file, time);
        },
        req<Str>("video"), req<double>("time")));
    // The arguments of these two are their records' fields, declared once.
    t.push_back(command(
        "transcode_video", S,
        [](const Call&, vx::app::video::TranscodeArgs& a) -> Reply {
            // For a video source with trimLen 4 and speed 2, the plan limits the output to 4 / 2 =
            // 2 seconds. A trimLen of 0.05 or less counts as absent, and the source's duration is
            // probed instead.
            auto r = vx::app::video::transcode_video(a);
            if (!r) return std::unexpected(std::move(r.error()));
            // The reply is the path ffmpeg wrote, which transcode_video derives from the requested
            // output through temp_output_path. Callers should go on with this path rather than the
            // one they sent.
            return Json(std::move(*r));
        },
        fields<vx::app::video::TranscodeArgs>()));
    // width, height and fps share one type, so swapping two of their descriptors would still
    // compile and quietly exchange the values.
    t.push_back(command(
        "make_black_clip", S,
        [](const Call&, double& duration, Str& output, uint32_t& width, uint32_t& height,
           uint32_t& fps, std::optional<uint32_t>& crf, std::optional<Str>& audio_bitrate,
           std::optional<uint32_t>& sample_rate) {
            // The strings are moved out of the handler's arguments, so output and audio_bitrate
            // must not be read after this point. The braced values are positional and must follow
            // the member order of BlackClip.
            return vx::app::video::commands::make_black_clip(
                vx::app::video::BlackClip{duration, std::move(output), width, height, fps, crf,
                                          std::move(audio_bitrate), sample_rate});
        },
        req<double>("duration"), req<Str>("output"), req<uint32_t>("width"),
        req<uint32_t>("height"), req<uint32_t>("fps"), opt<uint32_t>("crf"),
        opt<Str>("audioBitrate"), opt<uint32_t>("sampleRate")));
    t.push_back(command(
        "concat_with_transitions", S,
        [](const Call&, Strs& parts, std::vector<double>& durations,
           std::vector<TransitionSpec>& transitions, Str& out, std::optional<uint32_t>& crf,
           std::optional<Str>& audio_bitrate, std::optional<uint32_t>& sample_rate) {
            // The three lists are moved, not copied, and go on as parallel arguments without any
            // comparison of their lengths here.
            return vx::app::video::commands::concat_with_transitions(vx::app::video::TransitionJoin{
                std::move(parts), std::move(durations), std::move(transitions), std::move(out), crf,
                std::move(audio_bitrate), sample_rate});
        },
        req<Strs>("parts"), req<std::vector<double>>("durations"),
        req<std::vector<TransitionSpec>>("transitions"), req<Str>("out"), opt<uint32_t>("crf"),
        opt<Str>("audioBitrate"), opt<uint32_t>("sampleRate")));
    t.push_back(command(
        "finalize_video", S,
        [](const Call&, vx::app::video::FinalizeArgs& a) -> Reply {
            // The handler names Reply as its return type because the error and success branches
            // return different types, which a lambda could not deduce.
            auto r = vx::app::video::finalize_video(a);
            if (!r) return std::unexpected(std::move(r.error()));
            return Json(std::move(*r));
        },
        fields<vx::app::video::FinalizeArgs>()));
    t.push_back(command(
        "concat_videos", A,
        [](const Call&, Strs& parts, std::optional<Str>& out_name) {
            return vx::app::video::commands::concat_videos(parts, out_name);
        },
        req<Strs>("parts"), opt<Str>("outName")));
    t.push_back(command(
        "mux_audio", A,
        [](const Call&, Str& file, Str& audio, std::optional<Str>& out_name) {
            return vx::app::video::commands::mux_audio(file, audio, out_name);
        },
        req<Str>("video"), req<Str>("audio"), opt<Str>("outName")));
    // With no arguments to read, the row has no descriptors and its handler takes the call alone.
    t.push_back(command("ffmpeg_status", A, [](const Call&) -> Reply {
        return vx::app::video::commands::ffmpeg_status();
    }));
    // The flag is required, so a call has to state the choice either way.
    t.push_back(command(
        "set_encoder_pref", S,
        [](const Call&, bool& hardware) -> Reply {
            return vx::app::video::commands::set_encoder_pref(hardware);
        },
        req<bool>("hardware")));
    return t;
}

}  // namespace vx::command
