// Audio out of videos and text out of audio, while the caller waits: the
// sound of one stretch of a video as a 48 kHz stereo WAV, a video's whole
// track as a 16 kHz mono WAV, and one run of the transcription worker. Each
// holds a CPU slot for its length.
#pragma once

#include "vx/records/generation_records.h"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vx::app::transcribe {

// <data home>/cache/audio_sep/{stem}_{ms}.wav (out of the library's listing). "-ss"/"-t" are passed only
// for a start/duration above 0.001 s (so negative and NaN values take the
// whole track), with three decimals.
std::expected<std::string, std::string> extract_clip_audio(const std::string& video_path, double start,
                                                           double duration);

// <data home>/cache/transcribe_tmp/{stem}.wav, replaced when it exists.
std::expected<std::string, std::string> extract_audio_track(const std::string& video_path);

// The worker at worker/transcribe-worker/target/release under the data home
// with the models of transcribe_model_dirs; the audio is made a WAV first.
// A signal's death shows as the negative signal number.
std::expected<records::Transcript, std::string> run_transcribe_worker(const std::string& audio_path);
inline std::expected<records::Transcript, std::string> transcribe_audio_file(const std::string& audio_path) {
    return run_transcribe_worker(audio_path);
}

// The file name part of the outputs: the name without its last extension
// (".name" stays whole), invalid UTF-8 replaced; "audio" without a name.
std::string output_stem(const std::filesystem::path& video);

// The worker's standard output read as a transcript, or the failure text.
std::expected<records::Transcript, std::string> transcript_from_output(std::string_view stdout_text);

}  // namespace vx::app::transcribe
