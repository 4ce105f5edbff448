// The export pipeline and the job around it. Every part is named by a key of
// everything that shapes the file: the clip's settings (crop included), the
// source file's size and modification time, the encoder row and the ffmpeg
// version, so a changed source, encoder or ffmpeg never serves an old part.
#include "vx/timeline/export_pipeline.h"
#include "vx/ascii.h"

#include "vx/data_dirs.h"
#include "vx/ffmpeg/discovery.h"
#include "vx/paths.h"
#include "vx/ffmpeg/ffmpeg_exe.h"
#include "vx/file.h"
#include "vx/log.h"
#include "vx/records/spec_debug_text.h"
#include "vx/shell/output_dirs.h"
#include "vx/timeline/export_tracks.h"
#include "vx/timeline/timeline_messages.h"
#include "vx/uuid.h"
#include "vx/video/concat.h"
#include "vx/video/concat_mux.h"
#include "vx/video/encoder.h"
#include "vx/video/media_input.h"
#include "vx/video/probe.h"
#include "vx/video/render.h"
#include "vx/video/specs.h"
#include "vx/video/video_messages.h"
#include "vx/video/transcode.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

namespace fs = std::filesystem;

namespace vx::app::timeline {

using records::debug_text;

// The suffix is taken off before the digits are read, so the fallback of 192 is still scaled:
// "abck" gives 192000, while "abc" or an empty text gives 192.
double audio_bits_per_second(std::string_view abitrate) {
    auto trim = [](std::string_view s) { return std::string(vx::paths::trim_white_space(s)); };
    std::string s = vx::ascii_lower(trim(abitrate));
    double scale = 1;
    if (!s.empty() && (s.back() == 'k' || s.back() == 'm')) {
        scale = s.back() == 'k' ? 1e3 : 1e6;
        // The second trim accepts a space before the suffix, as in "192 k"; with that space left
        // in, the full-length check below would reject the number.
        s = trim(s.substr(0, s.size() - 1));
    }
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops at the first character it can't use and still reports success, so the end
    // pointer is compared too: "192x" falls back instead of passing as 192.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) v = 192;
    return v * scale;
}

// Pixels per second times bits per pixel, plus the audio rate, over at least one second, with 30%
// on top. At 1920x1080, 30 fps, crf 20 and "192k", the rate is 5,598,720 + 192,000 bits per
// second, so 60 seconds come to about 56.5 MB.
std::uint64_t estimate_export_bytes(const ExportSettings& s, double seconds) {
    // Crf 20 stands for 0.09 bits per pixel, and 6 steps of crf halve or double it: crf 26 gives
    // 0.045. The clamp takes over at the extremes, so crf 0 gives 0.6 rather than about 0.9.
    const double bpp = std::clamp(std::pow(2.0, (20.0 - s.crf) / 6.0) * 0.09, 0.02, 0.6);
    const double bits = double(s.fps) * s.w * s.h * bpp + audio_bits_per_second(s.abitrate);
    const double bytes = bits * std::max(seconds, 1.0) / 8.0 * 1.3;
    // Written as a negated comparison so that NaN ends here as well as zero and negative results.
    if (!(bytes > 0)) return 0;
    // Converting a double beyond the range of the integer type is undefined, so values close to
    // 2^64 (about 1.845e19) saturate before the cast.
    if (bytes >= 1.8e19) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(bytes);
}

namespace {

// Gap and tail lengths pass through here before they enter a key, so lengths that round to the
// same hundredth of a second share one black part.
double round2(double v) { return std::round(v * 100.0) / 100.0; }

bool blank(const std::string& s) { return vx::paths::trim_white_space(s).empty(); }

// The source file's identity: its size and modification time in ns.
std::string source_stamp(const std::string& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    // A source whose size or time can't be read still gets a stamp, since building a key has no
    // way to report an error.
    if (ec) return "none";
    auto written = fs::last_write_time(path, ec);
    if (ec) return "none";
    return fmt::format("{}@{}", size, written.time_since_epoch().count());
}

// The braces fill the result by position, so the order here has to follow the order of MaskSpec's
// members; the same holds for pip_spec.
records::MaskSpec mask_spec(const records::MaskJson& m) {
    return {m.maskType, m.feather, m.x, m.y, m.w, m.h, m.invert};
}
records::PipSpec pip_spec(const records::Pip& p) { return {p.x, p.y, p.scale, p.rotate, p.opacity}; }

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    return fmt::format("{}", fmt::join(items, sep));
}

// Does one export and is good for a single run(), because its counters and part list are never
// reset. main_track() fills parts_, cursor_, placed_ and gap_parts_; join_parts() and pad_tail()
// then read them, so the order in run() is fixed. The job, context and options are held by
// reference and must outlive the object.
class Render {
public:
    Render(const ExportJob& job, const ExportContext& ctx, std::stop_token stop, const ExportOptions& options)
        : job_(job), s_(job.settings), ctx_(ctx), stop_(std::move(stop)), options_(options) {}

    std::expected<std::string, ExportStop> run();

private:
    using Step = std::expected<std::string, ExportStop>;

    bool cancelled() const { return stop_.stop_requested() || ctx_.cancelled(); }
    // A run ended by a cancel comes back as an ordinary error. Asking for the cancel first keeps
    // it from being reported as a failure with ffmpeg's text.
    ExportStop stopped(std::string message) const {
        if (cancelled()) return ExportStop{true, {}};
        return ExportStop{false, std::move(message)};
    }
    // Built anew for each run with the export's stop token, which is how a cancel reaches an
    // encode already in progress.
    video::RunControl control() const { return video::RunControl{stop_, {}, std::chrono::hours(4)}; }

    // The encoder row and ffmpeg version every key ends with.
    const std::string& build_stamp() {
        // Worked out when the first key asks for it and then kept, so all keys of one export carry
        // the same ffmpeg version.
        if (build_stamp_.empty()) {
            auto version = ffmpeg::probe_ffmpeg_cached().version;
            // The crf is capped at 51, the top of the usual x264 scale, before it enters the
            // encoder row. An unknown version is written as "None", so keys can still be built.
            build_stamp_ = fmt::format("{}|{}", join(video::video_encoder_args(std::min<std::uint32_t>(s_.crf, 51)), " "),
                                       version ? *version : "None");
        }
        return build_stamp_;
    }

    // The cached part at `path`, or the one `build` writes there. With
    // `keep`, the part's lock stays held there: the main video is kept from
    // other exports until this one has published or rendered it.
    template <class Build>
    Step part(const fs::path& path, bool& reused, Build&& build, std::optional<PartLock>* keep = nullptr) {
        // The lock comes before the cache lookup: if two exports want the same part, the second
        // waits and then finds the finished file instead of writing to the same path. Getting no
        // lock is treated as a cancelled wait.
        auto lock = PartLock::acquire(path, stop_);
        if (!lock) return std::unexpected(ExportStop{true, {}});
        Step r;
        if (auto p = reusable_part(path, options_.limits)) {
            reused = true;
            r = *p;
        } else {
            reused = false;
            auto built = build(path.string());
            if (!built) return std::unexpected(stopped(built.error()));
            r = *built;
        }
        if (keep) {
            // An earlier lock in this slot is let go only now, after the build. When pad_tail()
            // gets here, the slot still holds the joined video's lock, which had to last while
            // that video was being read.
            keep->reset();
            keep->emplace(std::move(*lock));
        }
        return r;
    }

    // Serves both the gaps between clips and the tail, so equal lengths under equal settings share
    // one file. A gap of 2.5 seconds enters the key as "2.500".
    Step black_part(double seconds, bool& reused) {
        auto key = fmt::format("gap|{:.3f}|{}|{}|{}|{}|{}|{}|{}", seconds, s_.w, s_.h, s_.fps, s_.crf, s_.abitrate,
                               s_.asr, build_stamp());
        return part(part_path("gap", key), reused, [&](const std::string& out) {
            return video::make_black_clip(
                video::BlackClip{seconds, out, s_.w, s_.h, s_.fps, s_.crf, s_.abitrate, s_.asr}, control());
        });
    }

    // Holds what main clips and overlays have in common. Keyframes, chroma, flip, crop, pip and
    // audio effects are left out: main_track() adds them for main clips, while overlays() passes
    // the picture settings it uses on to the final render. The clip must have a videoPath, since
    // it is dereferenced unchecked.
    video::TranscodeArgs transcode_args(const TimelineClip& c, const std::string& out, double d) const {
        video::TranscodeArgs a;
        a.input = *c.videoPath;
        a.output = out;
        a.width = s_.w;
        a.height = s_.h;
        a.fps = s_.fps;
        a.crf = s_.crf;
        a.audioBitrate = s_.abitrate;
        a.sampleRate = s_.asr;
        if (c.volume) a.volume = static_cast<float>(*c.volume);
        if (c.speed) a.speed = static_cast<float>(*c.speed);
        a.speedCurve = c.speedCurve;
        a.color = c.tone;
        if (c.mask) a.mask = mask_spec(*c.mask);
        a.bg = c.bg;
        a.trimStart = c.trimStart;
        // A still picture is told how long to last; other sources are cut to a length counted from
        // trimStart.
        if (c.kind && *c.kind == "image") a.duration = d;
        else a.trimLen = d;
        return a;
    }

    // d is the length after main_track() has cut the clip to the end of the timeline, not the
    // clip's own duration, so a new total that shortens the last clip also gives it a new part.
    // Any setting added to the encode in main_track() has to be added here, or an old part would
    // be served for it. The caller must have checked videoPath.
    std::string clip_key(const TimelineClip& c, double d) {
        std::optional<records::MaskSpec> mask;
        if (c.mask) mask = mask_spec(*c.mask);
        std::optional<records::PipSpec> pip;
        if (c.pip) pip = pip_spec(*c.pip);
        std::vector<std::string> k{"clip", *c.videoPath, debug_text(c.trimStart), video::fixed(d, 4),
                                   std::to_string(s_.w), std::to_string(s_.h), std::to_string(s_.fps),
                                   std::to_string(s_.crf), s_.abitrate, std::to_string(s_.asr),
                                   debug_text(c.volume), debug_text(c.speed), debug_text(c.speedCurve),
                                   debug_text(c.kf), debug_text(c.kfPoints), debug_text(c.tone), debug_text(mask),
                                   debug_text(c.chroma), debug_text(c.bg), debug_text(c.flip), debug_text(c.audioProc),
                                   debug_text(c.kind), debug_text(pip), debug_text(c.crop),
                                   source_stamp(*c.videoPath), build_stamp()};
        return join(k, "|");
    }

    // Position, scale, opacity, blend mode, chroma, flip and crop are not in this key: the final
    // render applies them, so moving an overlay leaves its encoded part reusable.
    std::string overlay_key(const TimelineClip& c, double o) {
        std::optional<records::MaskSpec> mask;
        if (c.mask) mask = mask_spec(*c.mask);
        std::vector<std::string> k{"ov", *c.videoPath, debug_text(c.trimStart), video::fixed(o, 4),
                                   std::to_string(s_.w), std::to_string(s_.h), std::to_string(s_.fps),
                                   std::to_string(s_.crf), s_.abitrate, std::to_string(s_.asr), debug_text(c.kf),
                                   debug_text(c.kfPoints), debug_text(c.tone), debug_text(mask), debug_text(c.bg),
                                   debug_text(c.kind), source_stamp(*c.videoPath), build_stamp()};
        return join(k, "|");
    }

    std::optional<ExportStop> main_track();
    Step join_parts();
    Step pad_tail(std::string main);
    Step overlays(std::vector<records::OverlaySpec>& out);

    const ExportJob& job_;
    const ExportSettings& s_;
    const ExportContext& ctx_;
    std::stop_token stop_;
    const ExportOptions& options_;
    std::string build_stamp_;
    std::optional<PartLock> main_lock_;  // of the main video's part

    // Files in playing order, black parts included.
    std::vector<std::string> parts_;
    // Once set, positions in parts_ no longer match positions in job_.clips, which rules out
    // transitions in join_parts().
    bool gap_parts_ = false;
    // Counts reused gaps, main clips and the joined video for the message before the final render;
    // a reused tail or overlay is not added.
    std::size_t reused_ = 0;
    // The furthest end, in seconds, of the clips placed so far. Gaps and the tail are measured
    // from here.
    double cursor_ = 0;
    // The loop in main_track() stops rather than skips, so the placed clips are exactly the first
    // placed_ entries of job_.clips.
    std::size_t placed_ = 0;
};

// Walks the clips in order and returns a stop, or nothing on success. With a total of 8 and clips
// at 0 to 4 and 6 to 9, it makes a 4 second part, 2 seconds of black and a second clip cut to 2
// seconds, and leaves cursor_ at 8.
std::optional<ExportStop> Render::main_track() {
    const std::size_t n = job_.clips.size();
    // A total of 0.05 or less counts as not given, and then no clip is cut or dropped.
    const double limit = job_.total > 0.05 ? job_.total : std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < n; ++i) {
        const auto& c = job_.clips[i];
        if (cancelled()) return ExportStop{true, {}};
        const double s = std::max(c.start.value_or(0), 0.0);
        double d = std::max(c.duration, 0.0);
        // Ends the whole loop, so later clips are dropped too; this relies on the clips being
        // sorted by start.
        if (s >= limit - 0.01) break;
        // The floor keeps a clip that starts just before the end from becoming too short to
        // encode: at 9.98 of 10 it gets 0.05 seconds, not 0.02.
        if (s + d > limit) d = std::max(limit - s, 0.05);

        // Holes of up to 0.05 seconds are treated as rounding in the start times and get no black
        // part.
        if (s > cursor_ + 0.05) {
            const double g = round2(s - cursor_);
            ctx_.progress(double(i) / n, fmt::format(msg::kGap, g));
            bool reused = false;
            auto gap = black_part(g, reused);
            if (!gap) return gap.error();
            reused_ += reused;
            parts_.push_back(*gap);
            gap_parts_ = true;
        }

        ctx_.progress(double(i) / n, fmt::format(msg::kClip, i + 1, n, c.label));
        // Has to come before clip_key() and transcode_args(), which dereference videoPath.
        if (!c.videoPath || blank(*c.videoPath))
            return ExportStop{false, fmt::format(msg::kClipNoVideo, c.label.empty() ? c.id : c.label)};
        ctx_.progress((i + 0.6) / n, fmt::format(msg::kClipEncoding, i + 1, n, c.label));

        bool reused = false;
        auto clip = part(part_path("clip", clip_key(c, d)), reused, [&](const std::string& out) {
            // Runs only when no reusable part exists. These effects are burned into the main clip
            // here, as the final render receives only the finished main video.
            auto a = transcode_args(c, out, d);
            if (c.kf) {
                a.kfFrom = c.kf->from;
                a.kfTo = c.kf->to;
            }
            a.kfPoints = c.kfPoints;
            a.chroma = c.chroma;
            a.flip = c.flip;
            a.audioFx = c.audioProc;
            if (c.pip) a.pip = pip_spec(*c.pip);
            a.crop = c.crop;
            return video::transcode_video(a, control());
        });
        if (!clip) return clip.error();
        if (reused) {
            ++reused_;
            ctx_.progress((i + 0.6) / n, fmt::format(msg::kClipReused, i + 1, n, c.label));
        }
        parts_.push_back(*clip);
        // A clip lying inside an earlier one must not pull the cursor back: after 0 to 10 and then
        // 2 to 5 it stays at 10.
        cursor_ = std::max(cursor_, s + d);
        ++placed_;
    }
    return std::nullopt;
}

// Joins with transitions only if a placed clip asks for one and the parts match the clips one to
// one without holes; otherwise with plain cuts. A single part takes the plain route as well.
// Either way the result's lock goes into main_lock_.
Render::Step Render::join_parts() {
    const auto& clips = job_.clips;
    bool contiguous = job_.starts.empty() || job_.starts.front() <= 0.05;
    bool any_transition = false;
    for (std::size_t k = 0; k < placed_; ++k) {
        any_transition |= clips[k].transition.has_value();
        if (k == 0) continue;
        const auto& prev = clips[k - 1];
        const double prev_end = std::max(prev.start.value_or(0), 0.0) + std::max(prev.duration, 0.0);
        // Uses the same 0.05 second tolerance as main_track(), so a hole too small for a black
        // part doesn't prevent transitions.
        if (std::max(clips[k].start.value_or(0), 0.0) > prev_end + 0.05) contiguous = false;
    }
    // A leading black part has no boundary of its own in the transition
    // list, so such a track is joined with plain cuts.
    bool reused = false;
    if (any_transition && contiguous && !gap_parts_ && parts_.size() > 1) {
        std::vector<double> durations;
        for (std::size_t k = 0; k < parts_.size(); ++k) {
            auto info = video::probe_media(parts_[k]);
            // The encoded length can differ from the one asked for, so the file itself is
            // measured. If that fails, the clip's duration is used, with a floor of 0.1.
            if (info && info->durationSec > 0.05) durations.push_back(info->durationSec);
            else durations.push_back(k < placed_ ? std::max(clips[k].duration, 0.1) : 1.0);
        }
        // Clips dropped past the end have no part, so their transitions must not reach the list.
        std::vector<TimelineClip> placed(clips.begin(), clips.begin() + placed_);
        auto transitions = join_transitions(placed, parts_.size());
        // The parts' paths come from their own keys, so a change in any clip, or in the audio
        // settings, changes this key as well.
        auto key = fmt::format("tr|{}|{}|{}|{}|{}", join(parts_, ","), debug_text(durations), debug_text(transitions),
                               s_.crf, build_stamp());
        auto joined = part(part_path("concat", key), reused, [&](const std::string& out) {
            return video::concat_with_transitions(
                video::TransitionJoin{parts_, durations, transitions, out, s_.crf, s_.abitrate, s_.asr}, control());
        }, &main_lock_);
        if (joined && reused) {
            ++reused_;
            ctx_.progress(0.95, std::string(msg::kJoinReused));
        }
        return joined;
    }
    auto key = fmt::format("cat|{}|{}", join(parts_, ","), build_stamp());
    auto joined = part(part_path("concat", key), reused,
                       [&](const std::string& out) { return video::concat_videos(parts_, out, control()); },
                       &main_lock_);
    if (joined && reused) ++reused_;
    return joined;
}

// With a total of 10 and the cursor at 7.5, 2.5 seconds of black are appended. A missing total or
// a remainder of up to 0.05 seconds returns the video unchanged.
Render::Step Render::pad_tail(std::string main) {
    if (!(job_.total > cursor_ + 0.05)) return main;
    const double t = round2(job_.total - cursor_);
    ctx_.progress(0.96, fmt::format(msg::kTail, t));
    bool reused = false;
    auto black = black_part(t, reused);
    if (!black) return black;
    auto key = fmt::format("tail|{}|{}|{}", main, *black, build_stamp());
    return part(part_path("concat", key), reused, [&](const std::string& out) {
        return video::concat_videos({main, *black}, out, control());
    }, &main_lock_);
}

// The specs go out through the parameter; on success the returned string carries nothing, and only
// the error side matters to run().
Render::Step Render::overlays(std::vector<records::OverlaySpec>& out) {
    const std::size_t m = job_.overlayClips.size();
    std::size_t k = 0;
    for (const auto& c : job_.overlayClips) {
        // An overlay without a video is passed over, whereas a main clip without one fails the
        // export.
        if (!c.videoPath || blank(*c.videoPath)) continue;
        ++k;
        if (cancelled()) return std::unexpected(ExportStop{true, {}});
        ctx_.progress(0.965, fmt::format(msg::kOverlay, k, m));
        const double o = std::max(c.duration, 0.0);
        bool reused = false;
        auto file = part(part_path("overlay", overlay_key(c, o)), reused, [&](const std::string& path) {
            return video::transcode_video(transcode_args(c, path, o), control());
        });
        if (!file) return file;
        records::OverlaySpec spec;
        spec.file = *file;
        spec.start = std::max(c.start.value_or(0), 0.0);
        spec.end = spec.start + o;
        spec.blendMode = c.blend.value_or("");
        // Without a pip the spec keeps its own default placement.
        if (c.pip) {
            spec.x = c.pip->x;
            spec.y = c.pip->y;
            spec.scale = c.pip->scale;
            spec.rotate = c.pip->rotate;
            spec.opacity = c.pip->opacity;
        }
        spec.chroma = c.chroma;
        spec.flip = c.flip;
        spec.crop = c.crop;
        if (c.kfPoints) spec.kf = overlay_keyframes_from_points(*c.kfPoints);
        out.push_back(std::move(spec));
    }
    return std::string();
}

// A path holding a NUL would name another file at the system call (the
// dispatcher checks only top-level arguments; these sit inside the clips).
std::optional<std::string> path_with_nul(const ExportJob& job) {
    auto bad = [](const std::optional<std::string>& p) { return p && p->find('\0') != std::string::npos; };
    for (const auto* track : {&job.clips, &job.bgmClips, &job.overlayClips})
        for (const auto& c : *track)
            for (const auto* p : {&c.videoPath, &c.audioPath, &c.voicePath})
                if (bad(*p)) return **p;
    // Music clips are left out because bgm_tracks_from_clips() never reads their tone.
    for (const auto* track : {&job.clips, &job.overlayClips})
        for (const auto& c : *track)
            if (c.tone && bad(c.tone->lut)) return *c.tone->lut;
    return std::nullopt;
}

// Cheap checks come first, then the main video, then the extras. main_lock_ is held until this
// object is destroyed, so the main video stays locked while it is published or read by the final
// render.
std::expected<std::string, ExportStop> Render::run() {
    if (job_.clips.empty()) return std::unexpected(ExportStop{false, std::string(msg::kNoClips)});
    if (auto p = path_with_nul(job_)) return std::unexpected(ExportStop{false, fmt::format(video::msg::kBadPathChar, *p)});
    const fs::path out_dir = output_dir();
    std::error_code ec;
    vx::paths::create_dirs(out_dir, ec);

    double seconds = job_.total;
    // Without a usable total, the sum of the clip lengths stands in, for the size estimate only.
    if (!(job_.total > 0.05)) {
        seconds = 0;
        for (const auto& c : job_.clips) seconds += std::max(c.duration, 0.0);
    }
    // Checked before the first encode, so a full disk is reported at once rather than after a long
    // run.
    if (auto ok = check_disk_space(out_dir, estimate_export_bytes(s_, seconds), options_.free_space, options_.limits);
        !ok)
        return std::unexpected(ExportStop{false, ok.error()});
    // Done before this export looks up its first part, so this call can't remove a file already
    // listed in parts_.
    prune_parts_cache(options_.limits);
    ctx_.progress(0, fmt::format(msg::kPreparing, job_.clips.size()));

    if (auto stop = main_track()) return std::unexpected(*stop);
    if (cancelled()) return std::unexpected(ExportStop{true, {}});
    ctx_.progress(0.95, std::string(msg::kJoining));
    auto main = join_parts();
    if (!main) return main;
    main = pad_tail(*main);
    if (!main) return main;

    // audioMuted silences only the music; voice-over tracks are still added below.
    auto tracks = job_.audioMuted ? std::vector<AudioTrackSpec>{} : bgm_tracks_from_clips(job_.bgmClips);
    for (auto& v : voice_tracks_from_clips(job_.clips)) tracks.push_back(std::move(v));
    auto subs = subtitles_from_clips(job_.subsClips);
    std::vector<records::OverlaySpec> overlay_specs;
    if (auto ok = overlays(overlay_specs); !ok) return ok;

    // With nothing to lay over the main video and no change to its sound, the cached file is
    // published as it is, which saves a whole encode.
    const bool final_render = !tracks.empty() || !subs.empty() || !overlay_specs.empty() || job_.videoMuted ||
                              s_.normalizeLoudness;
    if (!final_render) {
        auto published = publish_output(*main);
        if (!published) return std::unexpected(ExportStop{false, published.error()});
        return *published;
    }
    if (cancelled()) return std::unexpected(ExportStop{true, {}});
    ctx_.progress(0.97, std::string(msg::kFinal));
    if (reused_ > 0) ctx_.progress(0.97, fmt::format(msg::kFinalReused, reused_));
    video::FinalizeArgs f;
    f.video = *main;
    f.audioTracks = std::move(tracks);
    f.subs = std::move(subs);
    f.overlays = std::move(overlay_specs);
    f.total = job_.total;
    // A fresh id in each name keeps exports from overwriting one another's result.
    f.out = fmt::format("final_{}.mp4", vx::uuid_v4());
    f.videoMuted = job_.videoMuted;
    f.crf = s_.crf;
    f.audioBitrate = s_.abitrate;
    f.sampleRate = s_.asr;
    if (s_.normalizeLoudness) f.loudness = -14.0;
    auto done = video::finalize_video(f, control());
    if (!done) return std::unexpected(stopped(done.error()));
    return *done;
}

// The cover picture beside the finished file; every failure is only logged.
void grab_cover(const std::string& file, double time, std::stop_token stop) {
    const fs::path path(file);
    if (!path.has_parent_path() || !path.has_stem()) {
        VX_WARN("vexlume", "{}", msg::kCoverBadPath);
        return;
    }
    // For a file named clip.mp4, the picture goes into the same directory, its name formed from
    // "clip" and "_cover.jpg".
    const fs::path cover = path.parent_path() / vx::fit_file_name(path.stem().string(), "_cover.jpg");
    video::RunOptions o;
    o.stop = std::move(stop);
    o.time_limit = std::chrono::seconds(120);
    o.output = cover;
    o.expect = video::OutputStreams::Video;
    // With -ss ahead of -i, ffmpeg seeks in the input instead of decoding everything up to that
    // time. A negative time is raised to 0, and -y replaces an older cover.
    auto r = video::run_ffmpeg({ffmpeg::ffmpeg_command(), "-v", "error", "-y", "-ss", video::fixed(std::max(time, 0.0), 3),
                                "-i", video::path_arg(file), "-frames:v", "1", "-q:v", "2", cover.string()},
                               o);
    if (r) return;
    if (r.error().kind == video::RunError::Kind::StartFailed)
        VX_WARN("vexlume", "{}", fmt::format(msg::kCoverStartFailed, r.error().detail));
    else
        VX_WARN("vexlume", "{}",
                fmt::format(msg::kCoverFailed, r.error().detail.empty() ? r.error().err : r.error().detail));
}

}  // namespace

// The temporary lives until run() has returned, and with it the lock on the main video, which is
// therefore free again before the cover is taken.
std::expected<std::string, ExportStop> render_timeline(const ExportJob& job, const ExportContext& ctx,
                                                       std::stop_token stop, const ExportOptions& options) {
    return Render(job, ctx, std::move(stop), options).run();
}

// The closing order matters: the stop source is detached, the record gets its final state, the
// cancel id is erased, and only then is the done event sent. A listener that reads the record on
// that event finds it complete.
std::expected<VideoInfo, ExportStop> run_export(const ExportJob& job, const ExportContext& ctx,
                                                const ExportOptions& options) {
    // If the id was cancelled before this point, the source comes back already stopped and the
    // pipeline ends at its first cancel check.
    std::stop_source source = ctx.cancels->attach(ctx.task_id);
    auto file = render_timeline(job, ctx, source.get_token(), options);
    std::expected<VideoInfo, ExportStop> outcome;
    if (file) {
        // Taken before the record is finished, so the attempt is over by the time the task shows
        // as done. A cancel during this step only costs the picture; the export still counts as
        // done.
        if (job.settings.coverTime) grab_cover(*file, *job.settings.coverTime, source.get_token());
        std::error_code ec;
        auto abs = fs::absolute(*file, ec);
        outcome = VideoInfo{ec ? *file : abs.string(), job.settings.w, job.settings.h, job.settings.fps, job.total};
    } else {
        outcome = std::unexpected(file.error());
    }
    ctx.cancels->detach(ctx.task_id, source);

    std::string_view state = "done";
    if (outcome) {
        ctx.tasks->finish(ctx.task_id, *outcome);
    } else if (outcome.error().cancelled) {
        state = "cancelled";
        ctx.tasks->cancel(ctx.task_id);
    } else {
        state = "failed";
        ctx.tasks->fail(ctx.task_id, outcome.error().message);
    }
    // An id left in the set would stop a later export with the same id as soon as it attached.
    ctx.cancels->erase(ctx.task_id);
    ctx.done(state, outcome ? std::optional<std::string>(outcome->path) : std::nullopt);
    return outcome;
}

}  // namespace vx::app::timeline
