// The speech engine's WAV output: names the file of a finished utterance after
// the clock and writes the waveform as 24 kHz mono 16-bit PCM with its peak
// normalised to 0.95 of full scale. Files are written whole through a sibling
// and a rename, so a failed write leaves no partial file. Reading WAV files is
// not here.
#pragma once

#include "vx/clock.h"
#include "vx/kernel/error.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace vx::plugins::cosyvoice {

inline constexpr std::string_view kWavTarget = "vexlume::plugins::cosyvoice::wav";

// The clock's wall time in whole nanoseconds since 1970 (0 before it).
std::uint64_t wall_nanoseconds(const Clock& clock);

// "<nanoseconds>_<prefix>.wav".
std::string wav_file_name(std::uint64_t nanoseconds, std::string_view prefix);

// `output_dir` joined with the file name for the clock's wall time in whole
// nanoseconds since 1970 (0 before it). Reads the clock once, touches no disk.
std::filesystem::path output_wav_path(const std::filesystem::path& output_dir, std::string_view prefix,
                                      const Clock& clock = real_clock());

// The whole file: the 44-byte header and every converted sample. Non-finite
// samples are left out of the peak and written as 0.
std::string wav_24k_bytes(std::span<const float> samples);

// Writes the file at `path`, replacing one that is there. The folder is not
// created. Failures: Internal "create wav: {}" (the file could not be created)
// or "write wav: {}" (its bytes could not be written); nothing is left behind.
std::expected<void, kernel::KernelError> write_wav_24k(const std::filesystem::path& path,
                                                       std::span<const float> samples);

// Writes a new file named by output_wav_path and returns its path. A name
// already taken (two writes in one nanosecond) is never replaced: the next
// nanosecond is tried instead.
std::expected<std::filesystem::path, kernel::KernelError> save_wav_24k(const std::filesystem::path& output_dir,
                                                                        std::string_view prefix,
                                                                        std::span<const float> samples,
                                                                        const Clock& clock = real_clock());

}  // namespace vx::plugins::cosyvoice
