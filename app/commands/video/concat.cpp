// concat_with_transitions: measuring the parts, planning the xfade graph
// (padding, offsets, limits, name mapping) and running the one encode.
#include "vx/video/concat.h"

#include "vx/ffmpeg/ffmpeg_exe.h"
#include "vx/video/encoder.h"
#include "vx/video/media_input.h"
#include "vx/video/video_messages.h"
#include "vx/video/probe.h"
#include "vx/video/specs.h"
#include "vx/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace vx::app::video {
namespace {
constexpr std::string_view kConcatTarget = "vexlume::video";
constexpr double kMinTransition = 0.1, kMaxTransition = 3.0, kFallbackClip = 5.0;
}  // namespace

const std::vector<std::string>& accepted_transitions() {
    static const std::vector<std::string> names = {
        "fade", "fadeblack", "fadewhite", "fadegrays", "dissolve", "pixelize", "distance", "hblur",
        "wipeleft", "wiperight", "wipeup", "wipedown", "wipetl", "wipetr", "wipebl", "wipebr",
        "slideleft", "slideright", "slideup", "slidedown",
        "smoothleft", "smoothright", "smoothup", "smoothdown",
        "coverleft", "coverright", "coverup", "coverdown",
        "revealleft", "revealright", "revealup", "revealdown",
        "circleopen", "circleclose", "circlecrop", "rectcrop", "radial",
        "vertopen", "vertclose", "horzopen", "horzclose",
        "diagtl", "diagtr", "diagbl", "diagbr",
        "hlslice", "hrslice", "vuslice", "vdslice",
        "hlwind", "hrwind", "vuwind", "vdwind",
        "squeezeh", "squeezev", "zoomin"};
    return names;
}

const std::set<std::string>& available_transitions() {
    static const std::set<std::string> names = [] {
        std::set<std::string> out;
        RunOptions o;
        o.collect_stdout = true;
        o.time_limit = std::chrono::seconds(20);
        auto r = run_ffmpeg({ffmpeg::ffmpeg_command(), "-hide_banner", "-h", "filter=xfade"}, o);
        if (!r) return out;
        // Option values are listed as "     <name>   <number>   ..FV....... <text>".
        std::string_view text = r->out;
        const auto& accepted = accepted_transitions();
        while (!text.empty()) {
            auto nl = text.find('\n');
            std::string_view line = text.substr(0, nl);
            text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
            auto b = line.find_first_not_of(' ');
            if (b == std::string_view::npos || b < 4) continue;
            std::string word(line.substr(b, line.find(' ', b) - b));
            if (std::find(accepted.begin(), accepted.end(), word) != accepted.end()) out.insert(word);
        }
        return out;
    }();
    return names;
}

std::string transition_name(std::string_view requested, const std::set<std::string>& available) {
    const auto& accepted = accepted_transitions();
    std::string name(requested);
    if (std::find(accepted.begin(), accepted.end(), name) == accepted.end()) return "fadeblack";
    if (available.empty() || available.contains(name)) return name;
    static const std::map<std::string, std::string> nearest = {
        {"coverleft", "slideleft"},   {"coverright", "slideright"},   {"coverup", "slideup"},
        {"coverdown", "slidedown"},   {"revealleft", "slideleft"},    {"revealright", "slideright"},
        {"revealup", "slideup"},      {"revealdown", "slidedown"},    {"hlwind", "wipeleft"},
        {"hrwind", "wiperight"},      {"vuwind", "wipeup"},           {"vdwind", "wipedown"}};
    std::string mapped = "fadeblack";
    if (auto it = nearest.find(name); it != nearest.end() && available.contains(it->second)) mapped = it->second;
    VX_INFO(kConcatTarget, "xfade transition {} is not in this ffmpeg; using {}", name, mapped);
    return mapped;
}

std::expected<XfadePlan, std::string> xfade_graph(const std::vector<XfadeClip>& clips,
                                                  const std::vector<records::TransitionSpec>& transitions,
                                                  double fps, std::uint32_t sample_rate,
                                                  const std::set<std::string>& available) {
    const std::size_t n = clips.size();
    const double frame = 1.0 / clamp_fps(fps);
    const std::uint32_t w = clips[0].width, h = clips[0].height;
    std::vector<double> td(n, 0.0);  // td[j]: transition into clip j
    for (std::size_t j = 1; j < n; ++j) {
        double t = std::clamp(transitions[j - 1].duration, kMinTransition, kMaxTransition);
        double room = std::min(clips[j - 1].duration, clips[j].duration) - frame;
        if (room < kMinTransition) {
            std::size_t shorter = clips[j - 1].duration <= clips[j].duration ? j - 1 : j;
            return std::unexpected(fmt::format(msg::kXfadeClipTooShort, shorter + 1,
                                               clips[shorter].duration));
        }
        td[j] = std::min(t, room);
    }
    XfadePlan plan;
    std::string& g = plan.graph;
    for (std::size_t k = 0; k < n; ++k) {
        const double d = clips[k].duration;
        g += fmt::format("[{0}:v]trim=duration={1},setpts=PTS-STARTPTS,fps={2},settb=AVTB", k, fixed(d, 6),
                         fmt::format("{}", clamp_fps(fps)));
        if (w && h && (clips[k].width != w || clips[k].height != h)) g += fmt::format(",scale={}:{},setsar=1", w, h);
        if (k + 1 < n) g += fmt::format(",tpad=stop_mode=clone:stop_duration={}", fixed(td[k + 1], 6));
        g += fmt::format("[c{}];", k);
        const std::string fmt_a = fmt::format("aformat=sample_rates={}:channel_layouts=stereo", sample_rate);
        if (clips[k].has_audio)
            g += fmt::format("[{0}:a]{1},atrim=duration={2},apad=whole_dur={2},asetpts=PTS-STARTPTS[a{0}];", k,
                             fmt_a, fixed(d, 6));
        else
            g += fmt::format("anullsrc=r={1}:cl=stereo,atrim=duration={2},{3}[a{0}];", k, sample_rate, fixed(d, 6),
                             fmt_a);
    }
    std::string prev = "[c0]";
    double offset = 0;
    for (std::size_t j = 1; j < n; ++j) {
        offset += clips[j - 1].duration;
        std::string label = fmt::format("[v{}]", j);
        g += fmt::format("{0}[c{1}]xfade=transition={2}:duration={3}:offset={4}{5};", prev, j,
                         transition_name(transitions[j - 1].type, available), fixed(td[j], 3), fixed(offset, 3),
                         label);
        prev = label;
    }
    for (std::size_t k = 0; k < n; ++k) g += fmt::format("[a{}]", k);
    g += fmt::format("concat=n={}:v=0:a=1[aout]", n);
    plan.video_label = prev;
    plan.total = offset + clips[n - 1].duration;
    return plan;
}

std::expected<std::string, std::string> concat_with_transitions(const TransitionJoin& j, const RunControl& control) {
    const std::size_t n = j.parts.size();
    if (n < 2) return std::unexpected(std::string(msg::kXfadeNeedsTwo));
    if (j.transitions.size() != n - 1) return std::unexpected(std::string(msg::kXfadeCountMismatch));
    for (const auto& p : j.parts)
        if (auto ok = require_input_file(p, msg::kPartMissing); !ok) return std::unexpected(ok.error());
    auto out = temp_output_path(j.out);
    if (auto ok = make_parent_dir(out); !ok) return std::unexpected(ok.error());

    std::vector<XfadeClip> clips(n);
    double fps = 0;
    for (std::size_t k = 0; k < n; ++k) {
        auto m = probe_stream_durations(j.parts[k]);
        double fallback = k < j.durations.size() ? std::max(j.durations[k], 0.1) : kFallbackClip;
        if (m && m->has_video && m->video > 0) {
            clips[k] = {m->video, m->has_audio, m->width, m->height};
            if (k == 0) fps = m->fps;
        } else {
            clips[k] = {fallback, !m || m->has_audio, 0, 0};
        }
    }
    const std::uint32_t rate = j.sample_rate.value_or(48000);
    auto plan = xfade_graph(clips, j.transitions, fps > 0 ? fps : 30.0, rate, available_transitions());
    if (!plan) return std::unexpected(plan.error());

    std::vector<std::string> argv{ffmpeg::ffmpeg_command(), "-y"};
    for (const auto& p : j.parts) argv.insert(argv.end(), {"-i", path_arg(p)});
    argv.insert(argv.end(), {"-filter_complex", plan->graph, "-map", plan->video_label, "-map", "[aout]"});
    auto enc = video_encoder_args(j.crf ? std::min<std::uint32_t>(*j.crf, 51) : 20);
    argv.insert(argv.end(), enc.begin(), enc.end());
    argv.insert(argv.end(), {"-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a",
                             j.audio_bitrate ? *j.audio_bitrate : std::string(default_audio_bitrate())});
    if (j.sample_rate) argv.insert(argv.end(), {"-ar", std::to_string(*j.sample_rate)});
    argv.insert(argv.end(), {"-shortest", "-movflags", "+faststart", out.string()});
    auto r = run_ffmpeg(std::move(argv), run_options(control, out, plan->total, OutputStreams::Video));
    if (!r) return std::unexpected(run_error_text(r.error(), msg::kXfadeFailed));
    return out.string();
}

namespace commands {
std::expected<Json, std::string> concat_with_transitions(const TransitionJoin& j) {
    auto r = video::concat_with_transitions(j);
    if (!r) return std::unexpected(r.error());
    return Json(*r);
}
}  // namespace commands

}  // namespace vx::app::video
