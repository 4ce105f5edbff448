// transcode_video: derived clip values, the video chain in its fixed order,
// speed retiming (picture by setpts and fps, sound by atempo), the audio
// chain, the argument list and the run. Alpha made by the effects is laid
// on the background before yuv420p, or kept (FFV1 yuva420p) in .mkv parts.
#include "vx/video/transcode.h"

#include "vx/ffmpeg/ffmpeg_exe.h"
#include "vx/video/audio_fx.h"
#include "vx/video/chroma_key.h"
#include "vx/video/clip_filters.h"
#include "vx/video/encoder.h"
#include "vx/video/ffmpeg_run.h"
#include "vx/video/filter_escape.h"
#include "vx/video/keyframe_motion.h"
#include "vx/video/media_input.h"
#include "vx/video/video_messages.h"
#include "vx/video/probe.h"
#include "vx/video/specs.h"
#include "vx/video/transcode_numbers.h"
#include "vx/video/transcode_text.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <system_error>

namespace fs = std::filesystem;

namespace vx::app::video {
namespace {

constexpr const char* kSilentSource = "anullsrc=r=44100:cl=stereo";

bool speed_is_one(float s) { return std::abs(s - 1.0f) <= FLT_EPSILON; }

bool keeps_alpha(const fs::path& out) { return lower(out.extension().string()) == ".mkv"; }

// Lays the chain's picture on an opaque canvas of the background colour.
void flatten(std::string& v, const ClipFrame& f, std::string_view colour, int& n) {
    if (v.find('[') == std::string::npos) v = "[0:v]" + v;
    v += fmt::format("[fa{0}];color=c={1}:s={2}x{3}:r={4}[fb{0}];[fb{0}][fa{0}]overlay=shortest=1", n,
                     filter_value(colour), f.w, f.h, f.fps);
    ++n;
}

// The new presentation time of each frame, when the clip is retimed.
std::optional<std::string> retime_expr(const std::string& curve, float s, double dc, bool& named) {
    std::string S = fixed(s, 3), D = fixed(dc, 3);
    named = true;
    if (curve == "pulse") return "PTS/" + S + "+0.08*" + D + "/(" + S + "*TB)*sin(2*PI*PTS*TB/" + D + ")";
    if (curve == "ease_in") return "pow(PTS,2)*TB/(" + S + "*" + D + ")";
    if (curve == "ease_out") return "2*PTS/" + S + "-pow(PTS,2)*TB/(" + S + "*" + D + ")";
    if (curve == "ease_inout") return D + "/(" + S + "*TB)*0.5*(1-cos(PI*PTS*TB/" + D + "))";
    named = false;
    if (!speed_is_one(s)) return "PTS/" + S;
    return std::nullopt;
}

}  // namespace

bool has_audio_stream(const fs::path& path) {
    RunOptions o;
    o.time_limit = std::chrono::seconds(60);
    o.collect_stdout = true;
    auto r = run_ffmpeg({vx::app::ffmpeg::ffprobe_command(), "-v", "error", "-select_streams", "a",
                         "-show_entries", "stream=codec_type", "-of", "json", path_arg(path)},
                        std::move(o));
    if (!r) return false;
    auto doc = vx::json::parse(r->out);
    if (!doc || !doc->is_object()) return false;
    auto it = doc->find("streams");
    return it != doc->end() && it->is_array() && !it->empty();
}

namespace {

// The clip's output frame, the window of the source it shows and the length.
struct ClipTiming {
    ClipFrame frame;
    std::optional<double> seek, trim;
    double duration = 0;
};

ClipTiming clip_timing(const TranscodeArgs& a, const SourceFacts& facts) {
    ClipTiming t;
    ClipFrame& f = t.frame;
    f.w = static_cast<uint32_t>(clamp_dimension(a.width));
    f.h = static_cast<uint32_t>(clamp_dimension(a.height));
    f.fps = static_cast<uint32_t>(std::lround(clamp_fps(a.fps)));
    float s = a.speed ? std::clamp(*a.speed, 0.5f, 2.0f) : 1.0f;
    if (std::isnan(s)) s = 1.0f;
    f.speed = s;
    if (facts.image) {
        t.duration = a.duration && *a.duration > 0.1 ? *a.duration : 3.0;
    } else {
        if (a.trimStart && *a.trimStart > 0.001) t.seek = *a.trimStart;
        if (a.trimLen && *a.trimLen > 0.05) t.trim = *a.trimLen;
        t.duration = t.trim ? *t.trim : facts.duration.value_or(5.0);
    }
    f.duration = t.duration;
    return t;
}

// The picture's filter chain before the retiming: framing, flip, keyframes,
// colour, mask and key, crop, picture in picture.
std::string picture_chain(const TranscodeArgs& a, const ClipFrame& f, bool keep_alpha) {
    const std::string bg = lower(a.bg.value_or(""));
    auto keys = key_timelines(a.kfFrom, a.kfTo, a.kfPoints, f.duration);
    std::optional<ChromaExprs> key = a.chroma ? chroma_key_exprs(*a.chroma) : std::nullopt;
    Background back = background_colour(bg);

    std::string v;
    if (keys && keys->scale_varies()) {
        v = zoom_framing(*keys, f);
    } else if (bg == "blur") {
        v = blurred_background(f);
    } else if (back.is_explicit && key) {
        v = keyed_canvas(f, *key, back.colour);
        key.reset();  // used up by the canvas
    } else {
        v = padded_framing(f, back.colour);
    }
    v += flip_piece(a.flip);
    int flat = 0;
    if (keys) {
        v += keyframe_rotation(*keys, f);
        std::string op = keyframe_opacity(*keys, f);
        v += op;
        if (!op.empty() && !keep_alpha) flatten(v, f, back.colour, flat);
    }
    if (keys && keys->moves()) v += keyframe_translation(*keys, f);
    if (a.color) v += colour_correction(*a.color) + lookup_table(*a.color);
    std::optional<std::string> mask;
    if (a.mask) mask = mask_alpha(*a.mask, f);
    std::string alpha = combined_alpha(mask, key);
    v += alpha;
    if (!alpha.empty() && !keep_alpha) flatten(v, f, back.colour, flat);
    if (a.crop) v += crop_piece(*a.crop, f, back.colour);
    if (a.pip) append_pip_window(v, *a.pip, f, back.colour);
    return v;
}

// The sound's filters: the effects, the tempo of the speed, the volume.
std::vector<std::string> sound_filters(const TranscodeArgs& a, const SourceFacts& facts, float speed) {
    std::vector<std::string> af;
    if (facts.sound) {
        if (a.audioFx)
            for (auto& t : audio_fx_filters(*a.audioFx)) af.push_back(t);
        // The sound keeps the picture's length: every curve ends at D/S too.
        if (!speed_is_one(speed)) af.push_back("atempo=" + fixed(speed, 3));
    }
    if (a.volume && *a.volume > 0 && !speed_is_one(*a.volume))
        af.push_back("volume=" + fixed(std::min(*a.volume, 2.0f), 3));
    return af;
}

// The inputs: the still picture looped, or the video from its seek point,
// and silence when the source has no sound.
void append_inputs(std::vector<std::string>& x, const TranscodeArgs& a, const SourceFacts& facts,
                   const ClipTiming& t) {
    x.push_back("-y");
    if (facts.image) {
        x.insert(x.end(), {"-loop", "1", "-framerate", fmt::format("{}", t.frame.fps), "-t", fixed(t.duration, 3),
                           "-i", path_arg(a.input)});
    } else {
        if (t.seek) x.insert(x.end(), {"-ss", fixed(*t.seek, 3)});
        x.insert(x.end(), {"-i", path_arg(a.input)});
    }
    if (!facts.sound) x.insert(x.end(), {"-f", "lavfi", "-t", "99999", "-i", kSilentSource});
}

// The encoders and the output's own options after the filters.
void append_encoding(std::vector<std::string>& x, const TranscodeArgs& a, bool keep_alpha,
                     const std::vector<std::string>& af) {
    if (keep_alpha) {
        x.insert(x.end(), {"-c:v", "ffv1", "-pix_fmt", "yuva420p"});
    } else {
        auto enc = video_encoder_args(a.crf ? std::min(*a.crf, 51u) : 20u);
        x.insert(x.end(), enc.begin(), enc.end());
        x.insert(x.end(), {"-pix_fmt", "yuv420p"});
    }
    x.insert(x.end(), {"-c:a", "aac", "-b:a", a.audioBitrate.value_or("192k")});
    if (a.sampleRate) x.insert(x.end(), {"-ar", fmt::format("{}", *a.sampleRate)});
    if (!af.empty()) {
        std::string joined;
        for (auto& t : af) joined += (joined.empty() ? "" : ",") + t;
        x.insert(x.end(), {"-af", joined});
    }
    x.push_back("-shortest");
    if (!keep_alpha) x.insert(x.end(), {"-movflags", "+faststart"});
}

}  // namespace

std::expected<TranscodePlan, std::string> build_transcode(const TranscodeArgs& a, const SourceFacts& facts) {
    if (auto ok = require_input_file(a.input, msg::kVideoMissing); !ok) return std::unexpected(ok.error());
    const ClipTiming t = clip_timing(a, facts);
    const ClipFrame& f = t.frame;
    const float s = f.speed;
    const double d = t.duration;

    TranscodePlan plan;
    plan.output = path_arg(temp_output_path(a.output));  // never read as an option
    const bool keep_alpha = keeps_alpha(plan.output);
    std::string v = picture_chain(a, f, keep_alpha);

    std::optional<std::string> p;
    bool named = false;
    if (!facts.image) p = retime_expr(a.speedCurve.value_or("constant"), s, std::max(d, 0.1), named);
    // fps after setpts keeps a constant frame rate at every speed.
    if (p) v += fmt::format(",setpts='{0}',fps={1}{2}", *p, f.fps, named ? fmt::format(",setpts=N/({}*TB)", f.fps) : "");

    auto& x = plan.args;
    append_inputs(x, a, facts, t);
    // The output lasts the retimed length of the trimmed source.
    if (t.trim) x.insert(x.end(), {"-t", fixed(p ? *t.trim / s : *t.trim, 3)});
    if (v.find('[') != std::string::npos)
        x.insert(x.end(), {"-filter_complex", v + "[vout]", "-map", "[vout]"});
    else
        x.insert(x.end(), {"-vf", v, "-map", "0:v"});
    x.insert(x.end(), {"-map", facts.sound ? "0:a?" : "1:a"});
    if (p) x.insert(x.end(), {"-fps_mode", "passthrough", "-bf", "0"});
    plan.seconds = p || (facts.sound && !speed_is_one(s)) ? d / s : d;
    append_encoding(x, a, keep_alpha, sound_filters(a, facts, s));
    x.push_back(plan.output.string());
    return plan;
}

std::expected<std::string, std::string> transcode_video(const TranscodeArgs& a, const RunControl& control) {
    if (auto ok = require_input_file(a.input, msg::kVideoMissing); !ok) return std::unexpected(ok.error());
    SourceFacts facts;
    facts.image = is_image_path(a.input);
    if (!facts.image && !(a.trimLen && *a.trimLen > 0.05))
        if (auto d = probe_duration_by_ffmpeg(a.input)) facts.duration = *d;
    facts.sound = has_audio_stream(a.input);
    auto plan = build_transcode(a, facts);
    if (!plan) return std::unexpected(plan.error());
    if (auto ok = make_parent_dir(plan->output); !ok) return std::unexpected(ok.error());
    std::vector<std::string> argv{vx::app::ffmpeg::ffmpeg_command()};
    argv.insert(argv.end(), plan->args.begin(), plan->args.end());
    auto r = run_ffmpeg(std::move(argv), run_options(control, plan->output, plan->seconds, OutputStreams::Video));
    if (!r) return std::unexpected(run_error_text(r.error(), msg::kTranscodeFailed, 6));
    return plan->output.string();
}

std::expected<vx::Json, std::string> transcode_video_command(const vx::Json& args, const RunControl& control) {
    auto a = vx::from_json_value<TranscodeArgs>(args);
    if (!a) return std::unexpected(a.error());
    auto r = transcode_video(*a, control);
    if (!r) return std::unexpected(r.error());
    return vx::Json(*r);
}

// The readers and writers of the records declared in the header.
VX_RECORD_INSTANTIATE(TranscodeArgs)

}  // namespace vx::app::video
