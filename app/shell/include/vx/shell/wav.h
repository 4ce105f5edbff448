// WAV normalisation: hands back a WAV file with the same sound as the input:
// the input itself when its header says RIFF/WAVE, else a mono 24 kHz s16
// copy made by ffmpeg in <data home>/cache/audio_utils_work. Copies are named
// "<stem>_<hash>_norm.wav" (hash of the full source path), so two sources with
// one stem never share a file, and are renamed into place only when complete.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vx::app {

struct EnsureWavParams {
    std::chrono::seconds timeout = std::chrono::minutes(30);  // one ffmpeg run at most
};

// The path text of a WAV file, or the user-facing failure text. Blocks for
// the conversion.
std::expected<std::string, std::string> ensure_wav(std::string_view input, const EnsureWavParams& params = {});

// Where ensure_wav puts the copy of `input`: its stem ("audio" without a file
// name) and a hash of its absolute, normalised path.
std::filesystem::path normalized_wav_path(const std::filesystem::path& input);

}  // namespace vx::app
