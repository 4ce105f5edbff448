// Building a voice dataset: transcription, clip cutting, text files, the
// duration probe and the merged recording.
#include "vx/train/voice_dataset.h"

#include "vx/data_dirs.h"
#include "vx/ffmpeg/ffmpeg_exe.h"
#include "vx/file.h"
#include "vx/stale_siblings.h"
#include "vx/paths.h"
#include "vx/shell/output_dirs.h"
#include "vx/train/train_lines.h"
#include "vx/train/train_messages.h"
#include "vx/transcribe/transcribe.h"
#include "vx/transcribe/transcribe_messages.h"
#include "vx/utf8.h"
#include "vx/video/ffmpeg_run.h"
#include "vx/video/media_input.h"

#include <fmt/format.h>

#include <charconv>
#include <map>
#include <memory>
#include <mutex>

namespace fs = std::filesystem;

namespace vx::app::train {

namespace {

// Turns recordings into a folder of short mono clips, each with a text file of the same base name,
// and joins several recordings into one merged file. build_voice_dataset transcribes each
// recording, cuts the segments worth keeping and then uses probe_audio_duration to shift the times
// of the next recording, so that reported times follow the merged audio. Builds on the same folder
// take turns through a lock shared within the process. A failed step ends the build with an error
// text, and clips already written remain in the folder.
bool blank(std::string_view s) { return vx::paths::trim_white_space(s).empty(); }

// Despite the name, the entire text must be a number: "12.5" gives 12.5, while "12.5s" and "N/A"
// give 0. Callers treat 0 as having no duration.
double leading_number(std::string_view s) {
    double v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return r.ec == std::errc() && r.ptr == s.data() + s.size() ? v : 0.0;
}

// The lock of one dataset folder, by its normalised path.
std::shared_ptr<std::mutex> folder_lock(const fs::path& dir) {
    // Protects only the map. The folder's own mutex is locked by the caller after this one is
    // released, so a long build does not hold up other folders.
    static std::mutex guard;
    static std::map<std::string, std::shared_ptr<std::mutex>> locks;
    // Different spellings of one path must lead to the same lock, hence the normalised key. If
    // normalising fails, the path is used as given.
    const std::string key = vx::paths::normalize_path(dir).value_or(dir).string();
    std::lock_guard lock(guard);
    auto& slot = locks[key];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
}

// Counts each name ending in lowercase ".wav", merged.wav included, so it is only a starting point
// for numbering. Three clips plus merged.wav give 4, and the next clip is tried as utt_005.wav.
size_t count_wav_entries(const fs::path& dir) {
    std::error_code ec;
    size_t n = 0;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const size_t dot = name.rfind('.');
        if (dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "wav") ++n;
    }
    return n;
}

// A run writing the sound file `out` (under a temporary name, checked).
video::RunOptions audio_output(const fs::path& out) {
    video::RunOptions o;
    o.output = out;
    o.expect = video::OutputStreams::Audio;
    return o;
}

std::string trimmed_err(const video::RunError& e) {
    return std::string(vx::paths::trim_white_space(e.detail.empty() ? e.err : e.detail));
}

}  // namespace

// Asks ffprobe first and falls back to the text ffmpeg prints about its input, so a missing or
// failing ffprobe does not end the attempt. The result is in seconds and is above 0 on success.
std::expected<double, std::string> probe_audio_duration(const fs::path& path) {
    video::RunOptions collect;
    collect.collect_stdout = true;
    auto probe = video::run_ffmpeg({ffmpeg::ffprobe_command(), "-v", "error", "-show_entries", "format=duration", "-of",
                                    "default=noprint_wrappers=1:nokey=1", video::path_arg(path)},
                                   collect);
    if (probe) {
        const double d = leading_number(vx::paths::trim_white_space(vx::utf8::lossy(probe->out)));
        if (d > 0) return d;
    }
    // ffmpeg called without an output file exits with an error after describing the input. The
    // error branch is therefore the normal one here, and its stderr holds the text to search.
    auto banner = video::run_ffmpeg({ffmpeg::ffmpeg_command(), "-i", video::path_arg(path)});
    std::string err;
    if (banner) {
        err = banner->err;
    } else if (banner.error().kind == video::RunError::Kind::StartFailed) {
        return std::unexpected(fmt::format(msg::kProbeStartFailed, banner.error().detail));
    } else {
        err = banner.error().err;
    }
    const std::string failed = fmt::format(msg::kNoDuration, path_text(path));
    size_t at = 0;
    while (at <= err.size()) {
        size_t end = err.find('\n', at);
        if (end == std::string::npos) end = err.size();
        std::string_view line(err.data() + at, end - at);
        // Moves on before any `continue`; after the last line this passes the end of the text and
        // stops the loop.
        at = end + 1;
        if (line.find("Duration:") == std::string_view::npos) continue;
        // Only the banner's own line: a metadata tag holding "Duration:" starts otherwise.
        line = vx::paths::trim_white_space(line);
        if (!line.starts_with("Duration: ")) return std::unexpected(failed);
        std::string_view value = line.substr(10);
        // From "Duration: 00:01:02.50, start: ..." this keeps "00:01:02.50". A value of "N/A" has
        // no colons, gives a single part and is refused below.
        value = vx::paths::trim_white_space(value.substr(0, value.find(',')));
        std::vector<std::string_view> parts;
        for (size_t from = 0;;) {
            const size_t colon = value.find(':', from);
            parts.push_back(value.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from));
            if (colon == std::string_view::npos) break;
            from = colon + 1;
        }
        if (parts.size() != 3) return std::unexpected(failed);
        // For 00:01:02.50 this is 0 * 3600 + 1 * 60 + 2.5 = 62.5 seconds.
        const double d = leading_number(parts[0]) * 3600 + leading_number(parts[1]) * 60 + leading_number(parts[2]);
        if (d > 0) return d;
        return std::unexpected(failed);
    }
    return std::unexpected(failed);
}

std::expected<records::VoiceDatasetReply, std::string> build_voice_dataset(const VoiceDatasetRequest& request) {
    if (request.audio_paths.empty()) return std::unexpected(std::string(msg::kNoRecording));
    // A given out_dir is used as it stands. Only the default location is built from the name,
    // which is cleaned first, with "voice" standing in for a blank one.
    const fs::path dir = !blank(request.out_dir)
                             ? fs::path(request.out_dir)
                             : vx::paths::data_home_dir() / "output" / "voice_datasets" /
                                   (blank(request.name) ? std::string("voice") : sanitize_name(request.name));
    std::error_code ec;
    vx::paths::create_dirs(dir, ec);
    if (ec) return std::unexpected(fmt::format(msg::kCreateDatasetFailed, ec.message()));
    // Keep this variable ahead of the guard: locals are destroyed in reverse order, so the mutex
    // outlives the lock held on it.
    auto lock_of_folder = folder_lock(dir);
    // Held until the function returns, transcription included. Clip numbering and the shared
    // merged.wav rely on no other build in this process writing to the folder meanwhile.
    std::lock_guard folder_guard(*lock_of_folder);
    vx::remove_stale_siblings(dir);

    size_t counter = count_wav_entries(dir);
    double offset = 0;
    std::vector<std::string> used;
    records::VoiceDatasetReply reply;
    reply.outDir = path_text(dir);
    for (const auto& entry : request.audio_paths) {
        const std::string audio(vx::paths::trim_white_space(entry));
        if (audio.empty()) continue;
        // A local regular file only: ffmpeg must not read a URL, a device or an option.
        if (auto usable = video::require_input_file(audio, transcribe::msg::kAudioMissing); !usable)
            return std::unexpected(usable.error());
        const double audio_offset = offset;
        auto transcript = transcribe::run_transcribe_worker(audio);
        if (!transcript) return std::unexpected(transcript.error());
        if (transcript->segments.empty()) return std::unexpected(fmt::format(msg::kNoSegmentsIn, audio));
        for (const auto& seg : transcript->segments) {
            const double duration = seg.end - seg.start;
            // A segment exactly as long as the minimum is kept.
            if (request.min_seg_sec > duration) continue;
            const std::string text(vx::paths::trim_white_space(seg.text));
            if (text.empty()) continue;
            // The count can name a clip kept after a deletion: take the next free number.
            std::string file_name;
            fs::path clip, txt;
            do {
                file_name = fmt::format("utt_{:03}.wav", ++counter);
                clip = dir / file_name;
                // Clip and text are checked as a pair, so a leftover text file alone is enough to
                // skip a number and is not overwritten.
                txt = fs::path(clip).replace_extension("txt");
            } while (fs::exists(fs::symlink_status(clip, ec)) || fs::exists(fs::symlink_status(txt, ec)));
            // With -ss and -to after -i, ffmpeg applies them while decoding, so both are times in
            // the original recording and the cut does not depend on seek points. Clips come out
            // mono at 24000 Hz.
            auto cut = video::run_ffmpeg({ffmpeg::ffmpeg_command(), "-y", "-i", video::path_arg(audio), "-ss", fmt::format("{:.3f}", seg.start),
                                          "-to", fmt::format("{:.3f}", seg.end), "-ac", "1", "-ar", "24000",
                                          clip.string()},
                                         audio_output(clip));
            if (!cut) {
                if (cut.error().kind == video::RunError::Kind::StartFailed)
                    return std::unexpected(fmt::format(msg::kCutStartFailed, cut.error().detail));
                return std::unexpected(fmt::format(msg::kCutFailed, file_name, trimmed_err(cut.error())));
            }
            // Written only after the cut succeeded, so a failed cut leaves no text without a clip.
            if (auto w = vx::write_file(txt, text); !w)
                return std::unexpected(fmt::format(msg::kWriteTextFailed, w.error().message()));
            // Start and end are moved onto the joined timeline, while the duration stays that of
            // the segment. With a first recording of 60 s, a segment at 2 to 5 s of the second is
            // reported as 62 to 65 s.
            reply.segments.push_back({file_name, path_text(clip), audio, text, seg.start + audio_offset,
                                      seg.end + audio_offset, duration});
        }
        // The full length is measured because the last segment may end before the recording does.
        // It is added even when no segment was kept, since the whole recording still goes into the
        // merged file.
        auto seconds = probe_audio_duration(audio);
        if (!seconds) return std::unexpected(seconds.error());
        offset += *seconds;
        used.push_back(audio);
    }
    if (reply.segments.empty()) return std::unexpected(std::string(msg::kNoSegments));
    // A single recording needs no merging, so mergedAudio is left unset and the times already
    // match that recording.
    if (used.size() >= 2) {
        const fs::path merged = dir / "merged.wav";
        std::string graph;
        // Each input is first brought to the same rate and channel layout, which concat needs. Two
        // recordings give [0:a]...[a0];[1:a]...[a1]; followed by [a0][a1]concat=n=2:v=0:a=1[aout].
        for (size_t i = 0; i < used.size(); ++i)
            graph += fmt::format("[{0}:a]aformat=sample_rates=24000:channel_layouts=mono[a{0}];", i);
        for (size_t i = 0; i < used.size(); ++i) graph += fmt::format("[a{}]", i);
        graph += fmt::format("concat=n={}:v=0:a=1[aout]", used.size());
        std::vector<std::string> argv{ffmpeg::ffmpeg_command(), "-y"};
        // Inputs must be added in the order of `used`, because the graph refers to them by index
        // and the segment offsets assume the same order.
        for (const auto& a : used) argv.insert(argv.end(), {"-i", video::path_arg(a)});
        argv.insert(argv.end(), {"-filter_complex", graph, "-map", "[aout]", merged.string()});
        auto joined = video::run_ffmpeg(std::move(argv), audio_output(merged));
        if (!joined) return std::unexpected(fmt::format(msg::kMergeFailed, trimmed_err(joined.error())));
        reply.mergedAudio = path_text(merged);
    }
    return reply;
}

}  // namespace vx::app::train
