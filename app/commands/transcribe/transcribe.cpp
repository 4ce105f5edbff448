// Audio extraction with ffmpeg and one-shot transcription with the worker:
// input rules and the CPU slot first, outputs written under a temporary name
// and renamed, one lock per output path so two calls that make the same name
// take turns, and the worker's answer read leniently into a transcript.
#include "vx/transcribe/transcribe.h"

#include "vx/data_layout.h"
#include "vx/clock.h"
#include "vx/data_dirs.h"
#include "vx/ffmpeg/ffmpeg_exe.h"
#include "vx/file.h"
#include "vx/flow/resources/cpu_slot.h"
#include "vx/flow/workers/run_context.h"
#include "vx/paths.h"
#include "vx/process.h"
#include "vx/records/transcript_records.h"
#include "vx/shell/output_dirs.h"
#include "vx/shell/wav.h"
#include "vx/transcribe/transcribe_messages.h"
#include "vx/utf8.h"
#include "vx/video/ffmpeg_run.h"
#include "vx/video/media_input.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

namespace fs = std::filesystem;

namespace vx::app::transcribe {

namespace {

using Failure = std::unexpected<std::string>;

// A mutex per output path, alive while someone holds or waits for it.
class PathLocks {
public:
    // Drops the entries whose mutex nobody holds any more on each call, so the map doesn't grow
    // with every output name ever used. mutex_ guards the map alone and is released on return; the
    // caller locks the returned mutex afterwards, so waiting for one path doesn't block calls for
    // another. The caller must keep the returned pointer for as long as it holds the lock.
    std::shared_ptr<std::mutex> get(const std::string& key) {
        std::lock_guard lock(mutex_);
        std::erase_if(locks_, [](const auto& e) { return e.second.expired(); });
        auto& weak = locks_[key];
        auto strong = weak.lock();
        // The assignment runs right to left: strong owns the new mutex before weak refers to it.
        // The other way round, the weak pointer would expire at once.
        if (!strong) weak = strong = std::make_shared<std::mutex>();
        return strong;
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::weak_ptr<std::mutex>> locks_;
};

// One table for the whole process, since a lock works only if every call looks its path up in the
// same map. The static is built on first use, which the language makes thread-safe.
PathLocks& path_locks() {
    static PathLocks locks;
    return locks;
}

// The text with invalid UTF-8 replaced and white space trimmed.
std::string trimmed(std::string_view text) { return std::string(paths::trim_white_space(utf8::lossy(text))); }

// The first `n` characters (not bytes) of the trimmed text.
std::string head_chars(std::string_view text, size_t n) {
    const std::string whole = trimmed(text);
    const auto* u = reinterpret_cast<const unsigned char*>(whole.data());
    size_t at = 0;
    // Steps over whole characters, so the cut never falls inside one: for "aéb" and n = 2, at goes
    // to 1, then 3, and the three bytes of "aé" are returned. A shorter text comes back whole.
    for (size_t count = 0; at < whole.size() && count < n; ++count)
        at += u[at] < 0x80 ? 1 : utf8::sequence_length(u + at, whole.size() - at);
    return whole.substr(0, at);
}

// Fixed three decimals, with a point in any locale: 1.5 becomes "1.500".
std::string seconds_arg(double s) { return fmt::format("{:.3f}", s); }

// The two extractions differ in their gate label and two failure texts.
enum class Extraction { Clip, Track };

std::string dir_failed(Extraction kind, const std::string& why) {
    return kind == Extraction::Clip ? fmt::format(msg::kOutputDirFailed, why) : fmt::format(msg::kTempDirFailed, why);
}
std::string run_failed(Extraction kind, const std::string& head) {
    return kind == Extraction::Clip ? fmt::format(msg::kClipFailed, head) : fmt::format(msg::kTrackFailed, head);
}

// The common run: input rules, CPU slot, folder, then ffmpeg under the
// output's lock. `args` sits between argv[0] and the output path; the
// output path is appended.
std::expected<std::string, std::string> extract(const std::string& video, const fs::path& dir, const fs::path& out,
                                                std::vector<std::string> args, Extraction kind) {
    // Checked before the slot is asked for, so a bad path fails without taking up CPU capacity.
    if (auto ok = video::require_input_file(video, msg::kVideoNotFound); !ok) return Failure(ok.error());
    // Held until the function returns, through the ffmpeg run. The order is slot first, then path
    // lock; code that took the two the other way round could deadlock with this.
    auto slot = cpu::acquire_cpu_slot(std::string(kind == Extraction::Clip ? msg::kClipLabel : msg::kTrackLabel));
    if (!slot) return Failure(slot.error());
    std::error_code ec;
    vx::paths::create_dirs(dir, ec);
    if (ec) return Failure(dir_failed(kind, ec.message()));

    std::vector<std::string> argv{ffmpeg::ffmpeg_command()};
    argv.insert(argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    argv.push_back(out.string());
    video::RunOptions options;
    options.output = out;
    options.expect = video::OutputStreams::Audio;
    // lock is declared before hold so that it is destroyed after it: the mutex is unlocked while
    // the shared pointer still keeps it alive.
    auto lock = path_locks().get(out.string());
    std::lock_guard hold(*lock);
    auto run = video::run_ffmpeg(std::move(argv), std::move(options));
    if (run) return out.string();
    const auto& e = run.error();
    if (e.kind == video::RunError::Kind::StartFailed) return Failure(fmt::format(msg::kFfmpegStartFailed, e.detail));
    // When the output itself was the trouble, the reason is in detail; for the remaining kinds it
    // is taken from what ffmpeg printed. Either is cut to 200 characters for the message.
    const bool output_cause =
        e.kind == video::RunError::Kind::OutputFailed || e.kind == video::RunError::Kind::BadOutput;
    const std::string_view why = output_cause ? e.detail : video::stderr_cause(e.err);
    return Failure(run_failed(kind, head_chars(why, 200)));
}

uint64_t unix_millis_now() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        vx::real_clock().system_now().time_since_epoch());
    // A clock set before 1970 gives a negative count, which the cast would turn into a huge
    // number; it becomes 0 instead.
    return ms.count() > 0 ? static_cast<uint64_t>(ms.count()) : 0;
}

// Uses the overload that doesn't throw: a path that can't be examined, for instance for lack of
// permission, counts as missing. Folders count as present too.
bool has_info(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

}  // namespace

// Removes just the last extension: "talk.final.mp4" gives "talk.final". A path that ends in a
// slash, "." or ".." has no usable name and gives "audio".
std::string output_stem(const fs::path& video) {
    const fs::path name = video.filename();
    if (name.empty() || name == "." || name == "..") return "audio";
    return utf8::lossy(name.stem().string());
}

// For start 12.5 and duration 3 the arguments are -y -ss 12.500 -i VIDEO -t 3.000, then the
// format: 16-bit PCM, 48 kHz, stereo. -ss has to stand before -i to seek in the input, and -t then
// counts from that point. A start of 0.001 or less is left out and means the beginning; such a
// duration means up to the end.
std::expected<std::string, std::string> extract_clip_audio(const std::string& video_path, double start,
                                                           double duration) {
    const fs::path dir = layout::path_of(layout::Place::cache) / "audio_sep";
    // The time stamp gives repeated clips of one video their own files; calls within the same
    // millisecond can still share a name and then queue on the path lock.
    const fs::path out = dir / vx::fit_file_name(output_stem(video_path), fmt::format("_{}.wav", unix_millis_now()));
    std::vector<std::string> args{"-y"};
    // NaN fails both comparisons, so it counts as absent.
    if (start > 0.001) args.insert(args.end(), {"-ss", seconds_arg(start)});
    args.insert(args.end(), {"-i", video::path_arg(video_path)});
    if (duration > 0.001) args.insert(args.end(), {"-t", seconds_arg(duration)});
    args.insert(args.end(), {"-vn", "-acodec", "pcm_s16le", "-ar", "48000", "-ac", "2"});
    return extract(video_path, dir, out, std::move(args), Extraction::Clip);
}

// Extracts the whole track as 16 kHz mono. The name carries no time stamp, so a repeated call for
// the same stem writes to the same file, and -y lets ffmpeg replace it without asking.
std::expected<std::string, std::string> extract_audio_track(const std::string& video_path) {
    const fs::path dir = transcribe_tmp_dir();
    const fs::path out = dir / vx::fit_file_name(output_stem(video_path), ".wav");
    std::vector<std::string> args{"-y", "-i", video::path_arg(video_path), "-vn", "-acodec", "pcm_s16le",
                                  "-ar", "16000", "-ac", "1"};
    return extract(video_path, dir, out, std::move(args), Extraction::Track);
}

// Fails only on text that isn't JSON or on an object whose status is "error". Anything else gives
// a transcript, with empty text if none is found: both {"text":"hi"} and {"output":{"text":"hi"}}
// give "hi", while [] gives "".
std::expected<records::Transcript, std::string> transcript_from_output(std::string_view stdout_text) {
    const std::string raw = trimmed(stdout_text);
    auto value = vx::json::parse(raw);
    if (!value) return Failure(fmt::format(msg::kBadOutput, value.error().text(), raw));
    if (value->is_object()) {
        auto status = value->find("status");
        if (status != value->end() && status->is_string() && status->get<std::string>() == "error") {
            auto m = value->find("message");
            return Failure(m != value->end() && m->is_string() ? m->get<std::string>() : std::string(msg::kUnknownError));
        }
    }
    // Points into value and copies nothing, so value must outlive it. An "output" entry wins over
    // the top level even if it holds no text.
    const vx::Json* source = &*value;
    if (value->is_object())
        if (auto it = value->find("output"); it != value->end()) source = &*it;
    records::Transcript t;
    if (source->is_object())
        if (auto it = source->find("text"); it != source->end() && it->is_string()) t.text = it->get<std::string>();
    t.language = "zh";
    // Gets the whole answer, not source, so the segment lookup doesn't depend on the choice made
    // above.
    t.segments = records::transcript_segments(*value);
    return t;
}

// Looks for the executable, both models and the audio before it takes a slot, so an incomplete
// installation is reported at once and by the path that is missing.
std::expected<records::Transcript, std::string> run_transcribe_worker(const std::string& audio_path) {
    const fs::path home = paths::data_home_dir();
    const fs::path exe = flow::builtin_worker_exe(home, "transcribe");
    const auto models = flow::transcribe_model_dirs(home);
    if (!has_info(exe)) return Failure(fmt::format(msg::kWorkerMissing, exe.string()));
    if (!has_info(models.model_dir)) return Failure(fmt::format(msg::kModelMissing, models.model_dir.string()));
    if (!has_info(models.punct_model)) return Failure(fmt::format(msg::kPunctMissing, models.punct_model.string()));
    if (!has_info(audio_path)) return Failure(fmt::format(msg::kAudioMissing, audio_path));

    auto slot = cpu::acquire_cpu_slot(std::string(msg::kTranscribeLabel));
    if (!slot) return Failure(slot.error());
    // Runs under the slot, since it may have to convert the audio. The worker is given the path
    // returned here, not audio_path.
    auto wav = ensure_wav(audio_path);
    if (!wav) return Failure(wav.error());

    ProcessOptions options;
    options.argv = {exe.string(),          "--model-dir", models.model_dir.string(), "--punct-model",
                    models.punct_model.string(), "--audio",     *wav};
    auto process = Process::start(std::move(options));
    if (!process) return Failure(fmt::format(msg::kWorkerStartFailed, process.error()));
    auto done = process->collect();  // no deadline and no stop: it ends with the worker
    if (!done) return Failure(fmt::format(msg::kWorkerStartFailed, msg::kWaitInterrupted));
    if (!done->status.success()) {
        // A plain exit gives its own code, a signal its negative number: killed by signal 9 reads
        // as -9. The worker's output isn't parsed in this case; both streams go into the message
        // as text.
        const int code = done->status.code ? *done->status.code : -done->status.signal.value_or(0);
        return Failure(fmt::format(msg::kWorkerFailed, code, trimmed(done->err), trimmed(done->out)));
    }
    return transcript_from_output(done->out);
}

}  // namespace vx::app::transcribe
