// finalize_video: copy mode, the graph (overlays, subtitles, audio mix), the
// argument list and the run, with the output written under a temporary name
// and the subtitle texts in a private folder per render.
#include "vx/video/render.h"

#include "vx/ffmpeg/ffmpeg_exe.h"
#include "vx/video/encoder.h"
#include "vx/video/media_input.h"
#include "vx/video/video_messages.h"
#include "vx/video/probe.h"
#include "vx/video/render_graph.h"
#include "vx/video/specs.h"
#include "vx/video/transcode.h"
#include "vx/video/transcode_numbers.h"

#include <algorithm>

namespace fs = std::filesystem;

namespace vx::app::video {

// One track, subtitle or overlay, a mute or a loudness target is enough to leave copy mode. The
// total, crf, sample rate and audio bitrate are not looked at here, so a request that sets only
// those still has its streams copied as they are.
bool finalize_is_copy(const FinalizeArgs& a) {
    return a.audioTracks.empty() && a.subs.empty() && a.overlays.empty() && !a.videoMuted && !a.loudness;
}

// Builds the arguments without starting ffmpeg. It does not probe the video, so the caller must
// find out beforehand whether it has sound. When there are subtitles, temp_dir must already exist,
// because their text files are written during this call. The first step that fails ends the build
// with its error.
std::expected<FinalizePlan, std::string> build_finalize(const FinalizeArgs& a, const fs::path& temp_dir,
                                                        bool video_has_audio) {
    if (auto ok = require_input_file(a.video, msg::kRenderVideoMissing); !ok) return std::unexpected(ok.error());
    FinalizePlan plan;
    plan.output = path_arg(temp_output_path(a.out));  // never read as an option
    auto& x = plan.args;
    if (finalize_is_copy(a)) {
        plan.copy = true;
        x = {"-y", "-i", path_arg(a.video), "-c", "copy", plan.output.string()};
        return plan;
    }

    // Each picture step reads g.video_label and replaces it with its own output, so the steps form
    // one chain. Overlays run first, which puts the subtitles on top of them.
    RenderGraph g;
    for (size_t i = 0; i < a.overlays.size(); ++i)
        if (auto ok = overlay_step(g, a.overlays[i], i); !ok) return std::unexpected(ok.error());
    for (size_t i = 0; i < a.subs.size(); ++i)
        if (auto ok = subtitle_step(g, a.subs[i], i, temp_dir); !ok) return std::unexpected(ok.error());
    AudioMixInput mix;
    mix.total = a.total;
    mix.video_muted = a.videoMuted;
    mix.video_has_audio = video_has_audio;
    mix.loudness = a.loudness;
    // The tracks follow the overlays in the input list, so the mix needs this count to number
    // them: with two overlays the first track is input 3.
    mix.overlay_count = a.overlays.size();
    // The fallback rate is for the generated silence; the output rate is set separately near the
    // end of the argument list.
    mix.sample_rate = a.sampleRate.value_or(48000);
    auto audio = audio_mix_step(g, a.audioTracks, mix);
    if (!audio) return std::unexpected(audio.error());
    while (!g.text.empty() && g.text.back() == ';') g.text.pop_back();
    plan.graph = g.text;

    // Filtered frames cannot be stream-copied, so an overlay or a subtitle forces an encode. When
    // only the sound changes, the picture is mapped straight from the input and copied.
    bool reencode = !a.overlays.empty() || !a.subs.empty();
    x = {"-y", "-i", path_arg(a.video)};
    // Input order is a contract with the graph: the video is 0, the overlays start at 1 and the
    // tracks come after them. Reordering these loops would attach filters to the wrong files. An
    // image shown from 2 to 5 seconds is read with "-t 5.100", a tenth longer than its window.
    for (auto& o : a.overlays) {
        // A still image is one frame: looped, it lasts to the overlay's end.
        if (is_image_path(o.file))
            x.insert(x.end(), {"-loop", "1", "-t", fixed(std::max(o.end, o.start + 0.01) + 0.1, 3)});
        x.insert(x.end(), {"-i", path_arg(o.file)});
    }
    for (auto& t : a.audioTracks) x.insert(x.end(), {"-i", path_arg(t.file)});
    if (!g.text.empty()) x.insert(x.end(), {"-filter_complex", g.text});
    x.insert(x.end(), {"-map", reencode ? g.video_label : std::string("0:v")});
    // The label is either a bracketed graph output or the plain stream name "0:a", and -map takes
    // both. No label means the output has no sound.
    if (*audio)
        x.insert(x.end(), {"-map", **audio});
    else
        x.push_back("-an");
    if (reencode) {
        // A crf above 51 is lowered to 51, and a missing one becomes 20.
        auto enc = video_encoder_args(a.crf ? std::min(*a.crf, 51u) : 20u);
        x.insert(x.end(), enc.begin(), enc.end());
        x.insert(x.end(), {"-pix_fmt", "yuv420p"});
    } else {
        x.insert(x.end(), {"-c:v", "copy"});
    }
    // Sound is encoded to AAC even when it comes unfiltered from the input. The faststart flag
    // moves the index to the front of the file, so playback can begin before the whole file has
    // arrived.
    x.insert(x.end(), {"-c:a", "aac", "-b:a", a.audioBitrate.value_or(std::string(default_audio_bitrate())),
                       "-movflags", "+faststart"});
    // A total of 0.05 seconds or less counts as no known length, and the output is then not cut.
    if (a.total > 0.05) x.insert(x.end(), {"-t", fixed(a.total, 3)});
    if (a.sampleRate)
        x.insert(x.end(), {"-ar", fmt::format("{}", *a.sampleRate)});
    else if (*audio == "[anorm]")
        x.insert(x.end(), {"-ar", "48000"});  // loudnorm would otherwise keep its internal rate
    x.push_back(plan.output.string());
    return plan;
}

std::expected<std::string, std::string> finalize_video(const FinalizeArgs& a, const RunControl& control) {
    if (auto ok = require_input_file(a.video, msg::kRenderVideoMissing); !ok) return std::unexpected(ok.error());
    auto out = temp_output_path(a.out);
    if (auto ok = make_parent_dir(out); !ok) return std::unexpected(ok.error());

    // Declared at function level because drawtext opens the text files only when ffmpeg runs; the
    // folder must outlive run_ffmpeg. Without subtitles no folder is created.
    PrivateDir temp;
    if (!a.subs.empty()) {
        auto d = PrivateDir::create(fs::temp_directory_path(), "vexlume-render-");
        if (!d) return std::unexpected(fmt::format(msg::kSubtitleWriteFailed, d.error()));
        temp = std::move(*d);
    }
    // The probe comes last in the condition, so a muted video or a plain copy is not probed at
    // all.
    bool own_audio = !a.videoMuted && !finalize_is_copy(a) && has_audio_stream(a.video);
    FinalizeArgs fixed_out = a;
    fixed_out.out = out.string();  // one generated name for the plan and the run
    auto plan = build_finalize(fixed_out, temp.path(), own_audio);
    if (!plan) return std::unexpected(plan.error());

    std::vector<std::string> argv{vx::app::ffmpeg::ffmpeg_command()};
    argv.insert(argv.end(), plan->args.begin(), plan->args.end());
    auto r = run_ffmpeg(std::move(argv),
                        run_options(control, plan->output, plan->copy ? 0 : a.total, OutputStreams::Video));
    if (!r) {
        // Only a failed ffmpeg run in copy mode gets the copy message; the other error kinds keep
        // their own text in both modes.
        if (plan->copy && r.error().kind == RunError::Kind::Failed) return std::unexpected(std::string(msg::kRenderCopyFailed));
        return std::unexpected(run_error_text(r.error(), msg::kRenderFailed, 8));
    }
    return plan->output.string();
}

// Arguments that do not parse return their error before any file is touched. On success the JSON
// value is the output path as a string.
std::expected<vx::Json, std::string> finalize_video_command(const vx::Json& args, const RunControl& control) {
    auto a = vx::from_json_value<FinalizeArgs>(args);
    if (!a) return std::unexpected(a.error());
    auto r = finalize_video(*a, control);
    if (!r) return std::unexpected(r.error());
    return vx::Json(*r);
}

// The readers and writers of the records declared in the header.
VX_RECORD_INSTANTIATE(FinalizeArgs)

}  // namespace vx::app::video
