// Media probing through ffprobe's JSON, durations, audio peaks and preview
// proxies (encoded once per source, width and modification time, reused only
// while they last as long as the source). ffprobe is given regular files
// only: what is no regular file is answered without running it.
#include "vx/video/probe.h"
#include "vx/data_layout.h"
#include "vx/ascii.h"

#include "vx/data_dirs.h"
#include "vx/flow/resources/cpu_slot.h"
#include "vx/ffmpeg/ffmpeg_exe.h"
#include "vx/file.h"
#include "vx/video/media_input.h"
#include "vx/video/video_messages.h"
#include "vx/video/specs.h"
#include "vx/paths.h"
#include "vx/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace vx::app::video {
namespace {

// Runs ffprobe or ffmpeg on local files and turns their output into media records, durations,
// loudness peaks and preview files. Queries mostly go through run_ffprobe, whose JSON is read by
// small tolerant helpers that answer "nothing" or 0 for absent or odd fields; the callers decide
// which gaps are errors. The cache checks demand more than a readable header, since a file cut
// short can still have one. The proxy path joins these parts: it measures the source, tests the
// cached file against that length and encodes only when the test fails. The functions in commands
// wrap the results as JSON.
constexpr auto kProbeLimit = std::chrono::seconds(60);

// The whole text must be a number: "N/A" and "12.5s" both give nothing. from_chars ignores the
// locale, so the decimal point stays a point.
std::optional<double> parse_double(std::string_view s) {
    if (s.empty()) return std::nullopt;
    double v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// Negative numbers are refused before the unsigned read, which would otherwise make a huge size
// out of -1. Fractions and numbers written as strings are refused too.
std::optional<std::uint32_t> json_u32(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !(it->is_number_unsigned() || it->is_number_integer())) return std::nullopt;
    if (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() < 0) return std::nullopt;
    return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

// ffprobe writes durations, frame rates and frame counts as JSON strings, so those fields come
// through here and are parsed afterwards; widths and heights are real numbers and go through
// json_u32.
std::optional<std::string> json_text(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// ffprobe's document and what it said on stderr; `failed` when it ran and
// exited with an error (not when it could not be started).
struct ProbeRun {
    // Stays an empty object when the output is no JSON, so lookups find nothing instead of
    // failing.
    Json doc = Json::object();
    std::string err;
    bool failed = false;
    bool started = true;
};

// A path that does not open as a regular file comes back as failed but started. Callers thus
// report a read error and do not take it for an absent ffprobe, which some of them tolerate.
ProbeRun run_ffprobe(const std::string& path, const char* entries) {
    // ffprobe would wait on a FIFO until its watchdog fires, or read a device for ever.
    if (auto file = vx::open_regular(path); !file)
        return {Json::object(), vx::read_failure_text(path, file.error(), SIZE_MAX), true, true};
    RunOptions o;
    o.collect_stdout = true;
    o.time_limit = kProbeLimit;
    auto r = run_ffmpeg({ffmpeg::ffprobe_command(), "-v", "error", "-show_entries", entries, "-of", "json",
                         path_arg(path)},
                        o);
    ProbeRun run;
    // Output of a run that ended in an error is parsed as well, so whatever ffprobe printed before
    // failing is kept.
    std::string_view out = r ? std::string_view(r->out) : std::string_view(r.error().out);
    if (auto doc = json::parse(out)) run.doc = *doc;
    // A start failure leaves err empty; probe_media relies on this to tell "no ffprobe" from
    // "ffprobe complained".
    if (r) run.err = r->err;
    else if (r.error().kind != RunError::Kind::StartFailed) run.err = r.error().err;
    // An error kind other than Failed and StartFailed leaves failed false and started true, so
    // such a run shows itself only by what is lacking in doc and err.
    run.failed = !r && r.error().kind == RunError::Kind::Failed;
    run.started = r || r.error().kind != RunError::Kind::StartFailed;
    return run;
}

// For callers that treat each kind of failure as "no data": the error text and the flags are
// dropped.
Json ffprobe_doc(const std::string& path, const char* entries) { return run_ffprobe(path, entries).doc; }

// ffprobe's last word on a file it could not read, without its
// "[demuxer @ 0x…] " and "<path>: " prefixes.
std::string probe_reason(std::string_view err, std::string_view path) {
    // "[mov @ 0x1] moov atom not found" becomes "moov atom not found", and "/v/a.mp4: Invalid
    // data" becomes "Invalid data". The bracket goes first because the path prefix is looked for
    // only at the start of what remains.
    const std::string last = stderr_tail(err, 1);
    std::string line(paths::trim_white_space(last));
    if (line.starts_with('[')) {
        if (auto close = line.find("] "); close != std::string::npos) line.erase(0, close + 2);
    }
    if (const std::string prefix = std::string(path) + ": "; line.starts_with(prefix)) line.erase(0, prefix.size());
    return line.empty() ? std::string(msg::kProbeNoStreams) : line;
}

// The codec_type of each stream in ffprobe's document.
std::vector<std::string> stream_types(const Json& doc) {
    // Streams without a text codec_type are skipped, so an empty result means that no stream could
    // be identified, not just that the list was empty.
    std::vector<std::string> types;
    if (!doc.is_object()) return types;
    if (auto it = doc.find("streams"); it != doc.end() && it->is_array())
        for (const Json& st : *it)
            if (st.is_object())
                if (auto type = json_text(st, "codec_type")) types.push_back(*type);
    return types;
}

// 0 stands for "unknown", whether the field is absent, of another type or not a number; callers
// therefore test for a value above 0.
double format_duration(const Json& doc) {
    if (!doc.is_object()) return 0;
    auto f = doc.find("format");
    if (f == doc.end() || !f->is_object()) return 0;
    auto d = json_text(*f, "duration");
    if (!d) return 0;
    return parse_double(*d).value_or(0);
}

}  // namespace

// Goes by the ending alone, ignoring case, and does not open the file; an animated gif or webp
// counts as an image too.
bool is_image_path(std::string_view path) {
    auto dot = path.rfind('.');
    const std::string ext = vx::ascii_lower(dot == std::string_view::npos ? path : path.substr(dot + 1));
    return ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "bmp" || ext == "gif" || ext == "webp";
}

// "30000/1001" gives about 29.97 and "25" gives 25. The "0/0" ffprobe writes for an unknown rate
// gives 0 instead of a division by zero; an unreadable denominator counts as 1.
double parse_frame_rate(std::string_view text) {
    auto slash = text.find('/');
    std::string_view num = text.substr(0, slash);
    std::string_view den = slash == std::string_view::npos ? "1" : text.substr(slash + 1);
    double n = parse_double(num).value_or(0);
    double d = parse_double(den).value_or(1);
    if (!(d > 0)) return 0;
    return n / d;
}

// Needs no process, only the parsed document. Missing fields keep their defaults or become 0, and
// probe_media judges afterwards whether the record is good enough.
MediaInfo parse_ffprobe_json(std::string_view path, const Json& doc) {
    MediaInfo m;
    m.path = std::string(path);
    m.durationSec = format_duration(doc);
    const Json* streams = nullptr;
    if (doc.is_object())
        if (auto it = doc.find("streams"); it != doc.end() && it->is_array()) streams = &*it;
    bool video_seen = false, audio_seen = false;
    if (streams) {
        for (const Json& s : *streams) {
            if (!s.is_object()) continue;
            auto type = json_text(s, "codec_type");
            if (!type) continue;
            // The first stream of each type fills the record; later ones, such as an embedded
            // cover picture after the film, do not overwrite it.
            if (*type == "video" && !video_seen) {
                video_seen = true;
                m.width = json_u32(s, "width").value_or(0);
                m.height = json_u32(s, "height").value_or(0);
                if (auto r = json_text(s, "r_frame_rate")) m.fps = parse_frame_rate(*r);
                m.videoCodec = json_text(s, "codec_name");
            } else if (*type == "audio" && !audio_seen) {
                audio_seen = true;
                m.hasAudio = true;
                m.audioCodec = json_text(s, "codec_name");
                m.audioChannels = json_u32(s, "channels");
            }
        }
    }
    // The file ending outranks the streams, because ffprobe reports a still picture as a video
    // stream too. After that a named video codec decides, then sound; a file with neither is still
    // called "video".
    if (is_image_path(path)) m.kind = "image";
    else if (m.videoCodec) m.kind = "video";
    else if (audio_seen) m.kind = "audio";
    else m.kind = "video";
    return m;
}

std::expected<MediaInfo, std::string> probe_media(const std::string& path) {
    if (auto ok = require_input_file(path, msg::kFileMissing); !ok) return std::unexpected(ok.error());
    const ProbeRun run =
        run_ffprobe(path, "format=duration:stream=codec_type,codec_name,width,height,r_frame_rate,channels");
    MediaInfo m = parse_ffprobe_json(path, run.doc);
    // A file ffprobe ran on and could not read (empty, garbage, cut short)
    // fails with its reason instead of reading as a 0×0 picture, also when
    // ffprobe exits 0 without a word (a WebP cut short). Without ffprobe
    // there is no such answer, and the record stands as it is.
    const bool unread = !m.videoCodec && !m.hasAudio;
    // A video codec without a size means that the header was recognised but the picture data was
    // not.
    const bool no_picture = m.videoCodec && (m.width == 0 || m.height == 0);
    // With nothing on stderr, probe_reason would say that no streams were found, which is untrue
    // here, so this case has its own text.
    if (no_picture && paths::trim_white_space(run.err).empty())
        return std::unexpected(fmt::format(msg::kProbeFailed, path, msg::kProbeNoPictureSize));
    // The last condition catches a silent exit 0: the document has a "streams" key but nothing
    // usable in it. When ffprobe could not start, failed is false, err is empty and the document
    // has no such key, so none of the conditions holds.
    if (run.failed || (!run.err.empty() && unread) || no_picture || (unread && run.doc.contains("streams")))
        return std::unexpected(fmt::format(msg::kProbeFailed, path, probe_reason(run.err, path)));
    // Some containers state no duration. The attempt through ffmpeg is optional: if it fails as
    // well, the record keeps its value and the probe still succeeds.
    if (m.durationSec <= 0 && m.kind != "image")
        if (auto d = probe_duration_by_ffmpeg(path)) m.durationSec = *d;
    return m;
}

// Asks for at least one stream of the expected type; additional streams are no objection. An
// expectation other than Video or Audio is met by any stream with a type.
std::expected<void, std::string> check_written_media(const fs::path& file, OutputStreams expect) {
    const ProbeRun run = run_ffprobe(file.string(), "stream=codec_type");
    // Without ffprobe the exit code and the error output are all there is.
    if (!run.started) return {};
    const auto types = stream_types(run.doc);
    // The empty list also covers runs that ended without setting failed, since they leave no
    // streams to name.
    if (run.failed || types.empty())
        return std::unexpected(fmt::format(msg::kOutputUnreadable, probe_reason(run.err, file.string())));
    const bool video = std::ranges::find(types, "video") != types.end();
    const bool audio = std::ranges::find(types, "audio") != types.end();
    if (expect == OutputStreams::Video && !video) return std::unexpected(std::string(msg::kOutputNoVideo));
    if (expect == OutputStreams::Audio && !audio) return std::unexpected(std::string(msg::kOutputNoAudio));
    return {};
}

// Has the picture decoded instead of trusting its header: -count_frames makes ffprobe read every
// frame, so damaged data shows up as a message or a wrong count. The size limit and the
// regular-file test come before any process is started.
bool cached_picture_usable(const fs::path& entry, std::size_t max_bytes, std::uint32_t width,
                           std::span<const std::uint32_t> heights) {
    if (!vx::open_regular(entry, max_bytes)) return false;
    RunOptions o;
    o.collect_stdout = true;
    o.time_limit = kProbeLimit;
    auto r = run_ffmpeg({ffmpeg::ffprobe_command(), "-v", "error", "-count_frames", "-show_entries",
                         "stream=codec_type,width,height,nb_read_frames", "-of", "json", path_arg(entry)},
                        o);
    // A decoder's complaint ("No JPEG data found", "overread") is a picture not whole.
    if (!r || !paths::trim_white_space(r->err).empty()) return false;
    auto doc = json::parse(r->out);
    if (!doc || !doc->is_object()) return false;
    auto streams = doc->find("streams");
    if (streams == doc->end() || !streams->is_array() || streams->size() != 1 || !(*streams)[0].is_object())
        return false;
    const Json& st = (*streams)[0];
    const auto frames = json_text(st, "nb_read_frames");
    // The frame count is compared as text because ffprobe writes it as a string. The width must
    // match exactly and the height must be one of those offered, so an entry made for another size
    // is refused.
    return json_text(st, "codec_type") == "video" && frames == "1" && json_u32(st, "width") == width &&
           std::ranges::find(heights, json_u32(st, "height").value_or(0)) != heights.end();
}

// A length of 0, which callers pass when the source's duration is unknown, is refused at once, as
// there is nothing to compare the entry with.
bool cached_video_usable(const fs::path& entry, double seconds) {
    if (!(seconds > 0) || !vx::open_regular(entry)) return false;
    // Only the last seconds are read: from the key frame before them to the end.
    RunOptions o;
    o.collect_stdout = true;
    o.time_limit = kProbeLimit;
    // Starts three seconds before the expected end, so 60 gives "57.000%"; the open end after "%"
    // means up to the end of the file. Short clips start at 0.
    auto r = run_ffmpeg({ffmpeg::ffprobe_command(), "-v", "error", "-read_intervals",
                         fmt::format("{}%", fixed(std::max(0.0, seconds - 3), 3)), "-show_entries",
                         "format=duration:stream=codec_type:packet=pts_time,duration_time", "-of", "json",
                         path_arg(entry)},
                        o);
    if (!r) return false;
    auto doc = json::parse(r->out);
    if (!doc || !doc->is_object()) return false;
    const auto types = stream_types(*doc);
    if (std::ranges::find(types, "video") == types.end()) return false;
    // The latest end of any packet, taken as a maximum because packets come in decoding order and
    // from several streams. Packets without a readable time are passed over.
    double end = 0;
    if (auto packets = doc->find("packets"); packets != doc->end() && packets->is_array())
        for (const Json& p : *packets) {
            if (!p.is_object()) continue;
            const auto at = parse_double(json_text(p, "pts_time").value_or(""));
            if (at) end = std::max(end, *at + parse_double(json_text(p, "duration_time").value_or("")).value_or(0));
        }
    // Half a second or one percent, whichever is larger: 0.5 s for a 10 s clip, 2 s for 200 s.
    // Encoding moves the end slightly, and a tighter limit would discard good entries.
    const double slack = std::max(0.5, seconds * 0.01);
    // Both tests are needed. With the index at the front of the file, as proxy_args asks, a file
    // cut short still states its full duration; only the packets show that the end is gone.
    return std::abs(format_duration(*doc) - seconds) <= slack && end >= seconds - slack;
}

// Tries ffprobe first, then reads the banner ffmpeg prints. The first "Duration:" line settles the
// result, as a value or as an error; later lines are not tried.
std::expected<double, std::string> probe_duration_by_ffmpeg(const std::string& path) {
    if (auto ok = require_input_file(path, msg::kVideoMissing); !ok) return std::unexpected(ok.error());
    // ffprobe's structured answer first: banner lines can be imitated by
    // metadata values, JSON fields cannot.
    if (double d = format_duration(ffprobe_doc(path, "format=duration")); d > 0) return d;
    RunOptions o;
    o.time_limit = kProbeLimit;
    // ffmpeg ends with an error when it is given no output file, so a failed run is the normal
    // case here. Only a start failure is returned; otherwise the banner is read from whichever
    // side of the result holds it.
    auto r = run_ffmpeg({ffmpeg::ffmpeg_command(), "-hide_banner", "-i", path_arg(path)}, o);
    if (!r && r.error().kind == RunError::Kind::StartFailed) return std::unexpected(ffmpeg_start_error(r.error().detail));
    std::string_view err = r ? std::string_view(r->err) : std::string_view(r.error().err);
    while (!err.empty()) {
        auto nl = err.find('\n');
        std::string_view line = err.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A last line without a newline is still examined; the empty rest then ends the loop.
        err = nl == std::string_view::npos ? std::string_view() : err.substr(nl + 1);
        // Only the container's own line ("  Duration: 00:00:05.00, start: …").
        if (!paths::trim_white_space(line).starts_with("Duration:")) continue;
        // 9 is the length of "Duration:"; the value ends at the next comma.
        std::string_view rest = paths::trim_white_space(line).substr(9);
        rest = paths::trim_white_space(rest.substr(0, rest.find(',')));
        std::vector<std::string_view> parts;
        while (true) {
            auto c = rest.find(':');
            parts.push_back(rest.substr(0, c));
            if (c == std::string_view::npos) break;
            rest.remove_prefix(c + 1);
        }
        const std::string whole(line);
        // "N/A" has no colon, gives one part and ends here.
        if (parts.size() != 3) return std::unexpected(fmt::format(msg::kDurationUnparsable, whole));
        double hms[3];
        for (int i = 0; i < 3; ++i) {
            auto v = parse_double(paths::trim_white_space(parts[i]));
            if (!v) return std::unexpected(fmt::format(msg::kDurationPartBad, whole));
            hms[i] = *v;
        }
        // 00:01:05.50 gives 0*3600 + 1*60 + 5.5 = 65.5 seconds.
        double total = hms[0] * 3600 + hms[1] * 60 + hms[2];
        // Written as a negated comparison so that NaN is refused along with zero and negative
        // totals.
        if (!(total > 0)) return std::unexpected(fmt::format(msg::kDurationOdd, total));
        return total;
    }
    return std::unexpected(std::string(msg::kNoDurationLine));
}

// Fails only when the input check fails. A file ffprobe cannot read yields a record with has_video
// and has_audio unset, so callers must look at these flags before using the durations.
std::expected<StreamDurations, std::string> probe_stream_durations(const std::string& path) {
    if (auto ok = require_input_file(path, msg::kPartMissing); !ok) return std::unexpected(ok.error());
    Json doc = ffprobe_doc(path, "format=duration:stream=codec_type,duration,r_frame_rate,width,height");
    StreamDurations d;
    const double container = format_duration(doc);
    if (auto it = doc.find("streams"); doc.is_object() && it != doc.end() && it->is_array()) {
        for (const Json& s : *it) {
            if (!s.is_object()) continue;
            auto type = json_text(s, "codec_type");
            auto dur = json_text(s, "duration");
            double v = dur ? parse_double(*dur).value_or(0) : 0;
            // Some containers, Matroska among them, often give no duration per stream; the
            // container's length then stands in for it, and 0 remains if that is unknown too.
            if (v <= 0) v = container;
            if (type == "video" && !d.has_video) {
                d.has_video = true;
                d.video = v;
                if (auto r = json_text(s, "r_frame_rate")) d.fps = parse_frame_rate(*r);
                d.width = json_u32(s, "width").value_or(0);
                d.height = json_u32(s, "height").value_or(0);
            } else if (type == "audio" && !d.has_audio) {
                d.has_audio = true;
                d.audio = v;
            }
        }
    }
    return d;
}

// ---- audio peaks ----

std::vector<std::string> audio_peaks_args(const PeaksRequest& r) {
    // The program name is left out; audio_peaks puts it in front. Mono 16-bit samples at 8000 Hz
    // keep the output small: 5 seconds are 80000 bytes.
    std::vector<std::string> a{"-v", "error"};
    // Before -i this seeks in the input, so the skipped part does not reach the output; -t comes
    // after -i and limits the length written.
    if (r.start && *r.start > 0) a.insert(a.end(), {"-ss", fixed(*r.start, 3)});
    a.insert(a.end(), {"-i", path_arg(r.path), "-vn", "-ac", "1", "-ar", "8000"});
    if (r.duration && *r.duration > 0) a.insert(a.end(), {"-t", fixed(*r.duration, 3)});
    a.insert(a.end(), {"-f", "s16le", "-"});
    return a;
}

// Gives exactly n values between 0 and 1, all zero when there are no samples. An odd byte at the
// end is ignored.
std::vector<float> fold_peaks(std::string_view bytes, std::uint32_t n) {
    std::vector<float> out(n, 0.0f);
    const std::uint64_t samples = bytes.size() / 2;
    if (samples == 0 || n == 0) return out;
    const auto* u = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::uint64_t k = 0; k < n; ++k) {
        // Bounds computed from the total leave no gaps: 10 samples in 4 buckets give 0-2, 2-5, 5-7
        // and 7-10, the end excluded.
        std::uint64_t a = samples * k / n;
        std::uint64_t e = samples * (k + 1) / n;
        // With fewer samples than buckets a range can be empty; it is widened to one sample, so
        // neighbouring buckets repeat a value instead of showing false silence.
        e = std::min(std::max(e, a + 1), samples);
        int peak = 0;
        for (std::uint64_t i = a; i < e; ++i) {
            // Joins the two bytes low one first, as s16le lays them out, whatever the byte order
            // of the machine.
            auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(u[2 * i] | (u[2 * i + 1] << 8)));
            // Widened to int before the sign change, because 32768, the magnitude of the lowest
            // sample, does not fit in 16 bits.
            int m = v < 0 ? -static_cast<int>(v) : v;
            if (m > peak) peak = m;
        }
        out[k] = std::min(1.0f, static_cast<float>(peak) / 32768.0f);
    }
    return out;
}

std::expected<std::vector<float>, std::string> audio_peaks(const PeaksRequest& r, const RunControl& control) {
    if (auto ok = require_input_file(r.path, msg::kFileMissing); !ok) return std::unexpected(ok.error());
    // 160 buckets unless asked otherwise; requests are held between 16 and 1024, so the result's
    // length can differ from the number asked for.
    const std::uint32_t n = r.buckets ? std::clamp<std::uint32_t>(*r.buckets, 16, 1024) : 160;
    auto argv = audio_peaks_args(r);
    argv.insert(argv.begin(), ffmpeg::ffmpeg_command());
    RunOptions o = run_options(control, std::nullopt);
    o.collect_stdout = true;
    auto run = run_ffmpeg(std::move(argv), o);
    if (!run) {
        // A file without sound or one ffmpeg cannot read is not a failure:
        // the peaks are whatever samples came out.
        if (run.error().kind == RunError::Kind::Failed) return fold_peaks(run.error().out, n);
        return std::unexpected(run_error_text(run.error(), "{0}"));
    }
    return fold_peaks(run->out, n);
}

// ---- preview proxies ----

std::uint32_t proxy_width(std::optional<std::uint32_t> max_width) {
    return max_width ? std::clamp<std::uint32_t>(*max_width, 240, 1920) : 720;
}

// The source's modification time and the width are part of the name, so an edited source or
// another width leads to a new file instead of an outdated one.
fs::path proxy_path(const fs::path& input, std::uint32_t width) {
    std::string stem = input.has_filename() ? input.stem().string() : std::string();
    if (stem.empty() || !utf8::valid(stem)) stem = "clip";
    std::string clean;
    std::size_t chars = 0;
    // Counts characters, not bytes, and copies each multi-byte sequence whole, so the cut at 120
    // cannot leave half a character. Characters that are special in file names become "_": "a:b"
    // gives "a_b".
    for (std::size_t i = 0; i < stem.size() && chars < 120;) {
        unsigned char c = static_cast<unsigned char>(stem[i]);
        std::size_t len = c < 0x80 ? 1 : utf8::sequence_length(reinterpret_cast<const unsigned char*>(stem.data() + i), stem.size() - i);
        if (len == 0) len = 1;
        if (len == 1 && std::string_view("/\\:*?<>|\"").find(stem[i]) != std::string_view::npos) clean.push_back('_');
        else clean.append(stem, i, len);
        i += len;
        ++chars;
    }
    long long ms = 0;
    struct stat st{};
    if (::stat(input.c_str(), &st) == 0) {
        // Whole milliseconds: 12 s and 345678901 ns give 12345. Times before 1970 count as 0, as
        // does a source that stat cannot read.
        long long v = static_cast<long long>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
        ms = v < 0 ? 0 : v;
    }
    return layout::path_of(layout::Place::proxy_cache) / fmt::format("{}_{}_{}.mp4", clean, ms, width);
}

std::vector<std::string> proxy_args(const std::string& input, std::uint32_t w, const std::string& out) {
    // Limits the longer side and does not enlarge: with 720, 1600x1200 becomes 720x540 and
    // 1200x1600 becomes 540x720. The -2 side follows the aspect ratio and is kept even, as yuv420p
    // needs.
    std::string scale = fmt::format("scale='if(gt(iw,ih),min({0},iw),-2)':'if(gt(iw,ih),-2,min({0},ih))'", w);
    return {"-y", "-i", path_arg(input), "-vf", scale, "-c:v", "libx264", "-preset", "veryfast", "-crf", "26",
            "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart", out};
}

// Takes no CPU slot itself; ensure_video_proxy does that around it. Images are returned unchanged
// as their own preview.
std::expected<std::string, std::string> build_preview_proxy(const std::string& input,
                                                            std::optional<std::uint32_t> max_width,
                                                            const RunControl& control) {
    if (auto ok = require_input_file(input, msg::kVideoMissing); !ok) return std::unexpected(ok.error());
    if (is_image_path(input)) return input;
    const std::uint32_t w = proxy_width(max_width);
    const fs::path out = proxy_path(input, w);
    std::error_code ec;
    // An unknown duration becomes 0, which cached_video_usable refuses, so such sources are
    // encoded again on each call.
    const double expected = probe_duration_by_ffmpeg(input).value_or(0);
    // Reused only while it lasts as long as its source; anything else there
    // (a file cut short, a FIFO, garbage) is removed and made again.
    if (fs::exists(fs::symlink_status(out, ec))) {
        if (cached_video_usable(out, expected)) return out.string();
        fs::remove(out, ec);
    }
    vx::paths::create_dirs(out.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format(msg::kProxyDirFailed, ec.message()));
    auto argv = proxy_args(input, w, out.string());
    argv.insert(argv.begin(), ffmpeg::ffmpeg_command());
    auto r = run_ffmpeg(std::move(argv), run_options(control, out, expected, OutputStreams::Video));
    if (!r) return std::unexpected(run_error_text(r.error(), msg::kProxyFailed));
    return out.string();
}

std::expected<std::string, std::string> ensure_video_proxy(const std::string& input,
                                                           std::optional<std::uint32_t> max_width,
                                                           const RunControl& control) {
    // Checked before the slot is requested, so a bad path or an image gets its answer without
    // waiting behind running encodes.
    if (auto ok = require_input_file(input, msg::kVideoMissing); !ok) return std::unexpected(ok.error());
    if (is_image_path(input)) return input;
    // The slot lives until the function returns and so covers the cache check as well as the
    // encode. The stop handle goes along with the request for the slot.
    auto slot = cpu::acquire_cpu_slot(std::string(msg::kProxyLabel), control.stop);
    if (!slot) return std::unexpected(slot.error());
    return build_preview_proxy(input, max_width, control);
}

namespace commands {
// The video:: prefix is needed: inside commands the plain name would find this function and call
// itself.
std::expected<Json, std::string> probe_media(const std::string& path) {
    auto m = video::probe_media(path);
    if (!m) return std::unexpected(m.error());
    return vx::to_json_value(*m);
}
std::expected<Json, std::string> probe_video_duration(const std::string& path) {
    auto d = probe_duration_by_ffmpeg(path);
    if (!d) return std::unexpected(d.error());
    return Json(*d);
}
// Runs with the default control, so callers of this form pass no stop handle of their own.
std::expected<Json, std::string> audio_peaks(const PeaksRequest& r) {
    auto p = video::audio_peaks(r);
    if (!p) return std::unexpected(p.error());
    Json a = Json::array();
    for (float v : *p) a.push_back(v);
    return a;
}
std::expected<Json, std::string> ensure_video_proxy(const std::string& input, std::optional<std::uint32_t> max_width) {
    auto p = video::ensure_video_proxy(input, max_width);
    if (!p) return std::unexpected(p.error());
    return Json(*p);
}
}  // namespace commands

}  // namespace vx::app::video
