// Editing a voice dataset folder: re-cutting and pruning segments, rewriting
// transcripts, deleting one segment.
#include "vx/train/dataset_edits.h"

#include "vx/ffmpeg/ffmpeg_exe.h"
#include "vx/file.h"
#include "vx/paths.h"
#include "vx/train/train_lines.h"
#include "vx/train/train_messages.h"
#include "vx/utf8.h"
#include "vx/video/ffmpeg_run.h"
#include "vx/video/media_input.h"

#include <fmt/format.h>

#include <set>

namespace fs = std::filesystem;

namespace vx::app::train {

namespace {

// Changes a dataset folder in which each clip "utt_*.wav" has a transcript of the same name ending
// in ".txt". The public functions check segment names with is_segment_name before joining them to
// the folder. Applying edits cuts clips with ffmpeg, writes their transcripts and, after the last
// segment has succeeded, prunes whatever was not kept. Saving rewrites transcripts only, and
// deleting removes one clip with its transcript. Errors come back as message text, and files
// written before an error stay in place.
fs::path transcript_of(const fs::path& clip) { return fs::path(clip).replace_extension("txt"); }

// A failed start reports only the detail, as there is no ffmpeg output yet. Otherwise the trimmed
// detail is used, or the error output when the detail is blank.
std::string run_failure(const std::string& file_name, const video::RunError& e) {
    if (e.kind == video::RunError::Kind::StartFailed) return fmt::format(msg::kCutStartFailed, e.detail);
    std::string_view why = vx::paths::trim_white_space(e.detail);
    if (why.empty()) why = vx::paths::trim_white_space(e.err);
    return fmt::format(msg::kRecutFailed, file_name, why);
}

// Removes every "utt_*.wav" / "utt_*.txt" entry not in `keep`; failures are passed over.
void prune_segments(const fs::path& dir, const std::set<std::string>& keep) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = vx::utf8::lossy(it->path().filename().string());
        // Other files in the folder, "merged.wav" among them, lack the prefix and are left alone.
        if (!name.starts_with("utt_") || !(name.ends_with(".wav") || name.ends_with(".txt"))) continue;
        if (keep.contains(name)) continue;
        // A separate error code keeps one failed removal from ending the loop, which stops when ec
        // is set.
        std::error_code ignored;
        fs::remove(it->path(), ignored);
    }
}

}  // namespace

// The explicit length of 3 keeps the NUL in the set; without it the literal would end after the
// backslash. "utt_1.wav" passes and "utt_a/b.wav" does not, so an accepted name stays directly
// inside the folder it is joined to.
bool is_segment_name(std::string_view name) {
    return name.starts_with("utt_") && name.ends_with(".wav") && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::expected<records::VoiceDatasetReply, std::string> apply_dataset_edits(const VoiceDatasetApplyRequest& request) {
    const fs::path dir(request.out_dir);
    if (!is_existing_dir(dir)) return std::unexpected(fmt::format(msg::kDatasetMissing, request.out_dir));
    const fs::path merged = dir / "merged.wav";
    std::error_code ec;
    // Decided once before the loop, so either all segments are cut from the merged audio or each
    // from its own audio path.
    const bool from_merged = fs::exists(merged, ec);

    records::VoiceDatasetReply reply;
    reply.outDir = request.out_dir;
    if (from_merged) reply.mergedAudio = path_text(merged);
    std::set<std::string> keep;
    for (const auto& seg : request.segments) {
        if (!is_segment_name(seg.file_name)) continue;
        // Written as a negation so that NaN bounds are refused too, along with equal or reversed
        // ones.
        if (!(seg.start < seg.end)) return std::unexpected(fmt::format(msg::kBadBounds, seg.file_name));
        const fs::path source = from_merged ? merged : fs::path(seg.audio_path);
        if (source.empty() || !fs::exists(source, ec))
            return std::unexpected(fmt::format(msg::kSourceAudioMissing, seg.file_name, path_text(source)));
        if (auto usable = video::require_input_file(source, "{}"); !usable) return std::unexpected(usable.error());

        const fs::path clip = dir / seg.file_name;
        video::RunOptions options;
        options.output = clip;
        options.expect = video::OutputStreams::Audio;
        // Both times follow the input, so they count on the source's timeline: -ss 1.5 with -to 4
        // gives a clip of 2.5 seconds. The output is mono at 24,000 Hz.
        auto cut = video::run_ffmpeg({ffmpeg::ffmpeg_command(), "-y", "-i", video::path_arg(source), "-ss",
                                      plain_decimal(seg.start), "-to", plain_decimal(seg.end), "-ac", "1", "-ar",
                                      "24000", clip.string()},
                                     std::move(options));
        if (!cut) return std::unexpected(run_failure(seg.file_name, cut.error()));

        const std::string text(vx::paths::trim_white_space(seg.text));
        if (text.empty()) return std::unexpected(fmt::format(msg::kEmptyTranscript, seg.file_name));
        if (auto w = vx::write_file_atomic(transcript_of(clip), text); !w)
            return std::unexpected(fmt::format(msg::kWriteTextFailed, w.error().message()));
        // The reply keeps the audio path from the request, even when the clip was cut from the
        // merged file.
        reply.segments.push_back(
            {seg.file_name, path_text(clip), seg.audio_path, text, seg.start, seg.end, seg.end - seg.start});
        // Bare file names go in, since pruning compares them with directory entries: "utt_1.wav"
        // and "utt_1.txt".
        keep.insert(seg.file_name);
        keep.insert(transcript_of(seg.file_name).string());
    }
    // This must come before pruning: with nothing kept, every segment in the folder would be
    // removed.
    if (reply.segments.empty()) return std::unexpected(std::string(msg::kNoValidSegments));
    prune_segments(dir, keep);
    return reply;
}

// Texts are stored as given, without the trimming and the check for emptiness that applying edits
// does. The first failed write ends the call.
std::expected<void, std::string> save_dataset_texts(const VoiceDatasetSaveRequest& request) {
    const fs::path dir(request.out_dir);
    if (!is_existing_dir(dir)) return std::unexpected(fmt::format(msg::kDatasetMissing, request.out_dir));
    for (const auto& seg : request.segments) {
        if (!is_segment_name(seg.file_name)) continue;
        std::string name = seg.file_name;
        for (size_t at = 0; (at = name.find(".wav", at)) != std::string::npos; at += 4) name.replace(at, 4, ".txt");
        if (auto w = vx::write_file_atomic(dir / name, seg.text); !w)
            return std::unexpected(fmt::format(msg::kWriteNamedFailed, seg.file_name, w.error().message()));
    }
    return {};
}

std::expected<void, std::string> delete_dataset_segment(const std::string& out_dir, const std::string& file_name) {
    if (!is_segment_name(file_name)) return std::unexpected(std::string(msg::kBadSegmentName));
    const fs::path clip = fs::path(out_dir) / file_name;
    std::error_code ec;
    // The link itself is examined, not its target, so a dangling link still counts as present and
    // can be deleted.
    if (!fs::exists(fs::symlink_status(clip, ec))) return std::unexpected(fmt::format(msg::kSegmentMissing, file_name));
    fs::remove(clip, ec);
    if (ec) return std::unexpected(fmt::format(msg::kDeleteNamedFailed, file_name, ec.message()));
    std::error_code ignored;
    // The clip is already gone at this point, so a transcript that cannot be removed does not turn
    // the call into a failure.
    fs::remove(transcript_of(clip), ignored);
    return {};
}

}  // namespace vx::app::train
