// The 24 kHz WAV writer: the whole file is built in memory (header, then the
// peak-normalised samples) and published with one atomic write, so a failure
// leaves nothing behind and a finished name is never overwritten by a second
// writer of the same nanosecond.
#include "vx/plugins/cosyvoice/wav.h"

#include "vx/file.h"
#include "vx/log.h"
#include "vx/plugins/cosyvoice/cosyvoice_messages.h"
#include "vx/plugins/cosyvoice/util.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>

namespace vx::plugins::cosyvoice {

namespace {

constexpr std::uint16_t kChannels = 1;
constexpr std::uint16_t kBits = 16;
// RIFF header 12 bytes, format chunk 24, data chunk header 8: 44 in all. Used to reserve the
// output.
constexpr std::size_t kHeaderBytes = 44;
// The loudest finite sample lands at 95 % of full scale, which leaves a little headroom.
constexpr float kTargetPeak = 0.95f;
constexpr float kFullScale = 32767.0f;
// Collisions within one nanosecond are rare; this bounds the search.
constexpr int kNameAttempts = 1000;

// WAV numbers are little-endian whatever the host's order: 0x1234 is written as 0x34, 0x12.
void put_u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}
void put_u32(std::string& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// Errors of the bytes themselves (space, device, size) are write failures;
// everything else means the file could not be created where it was asked for.
kernel::KernelError wav_error(std::error_code ec) {
    switch (ec.value()) {
        case ENOSPC:
        case EDQUOT:
        case EIO:
        case EFBIG: return kernel::KernelError::internal(fmt::format(msg::kWriteWav, ec.message()));
        default: return kernel::KernelError::internal(fmt::format(msg::kCreateWav, ec.message()));
    }
}

// The RIFF size field is 32 bits and holds 36 plus two bytes per sample. The limit is (4294967295
// - 36) / 2 = 2147483629 samples, for which the field becomes 4294967294. Both writers go through
// here because wav_24k_bytes does not check the length itself.
std::expected<std::string, kernel::KernelError> checked_bytes(std::span<const float> samples) {
    constexpr std::size_t max_samples = (std::numeric_limits<std::uint32_t>::max() - 36) / 2;
    if (samples.size() > max_samples)
        return std::unexpected(kernel::KernelError::internal(
            fmt::format(msg::kWriteWav, fmt::format(msg::kWavTooLong, samples.size()))));
    return wav_24k_bytes(samples);
}

}  // namespace

// A clock set before the epoch gives 0 rather than a huge unsigned number.
std::uint64_t wall_nanoseconds(const Clock& clock) {
    auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.system_now().time_since_epoch());
    return since.count() < 0 ? 0 : static_cast<std::uint64_t>(since.count());
}

// 42 and "tts" give "42_tts.wav".
std::string wav_file_name(std::uint64_t nanoseconds, std::string_view prefix) {
    return fmt::format("{}_{}.wav", nanoseconds, prefix);
}

std::filesystem::path output_wav_path(const std::filesystem::path& output_dir, std::string_view prefix,
                                      const Clock& clock) {
    return output_dir / wav_file_name(wall_nanoseconds(clock), prefix);
}

// The caller must keep the sample count within the limit of checked_bytes, or the 32-bit sizes
// below wrap.
std::string wav_24k_bytes(std::span<const float> samples) {
    const auto data_bytes = static_cast<std::uint32_t>(2 * samples.size());
    std::string out;
    out.reserve(kHeaderBytes + data_bytes);
    out += "RIFF";
    // The RIFF size leaves out its own tag and size field, hence 44 - 8 = 36 plus the data.
    put_u32(out, 36 + data_bytes);
    out += "WAVEfmt ";
    // Length of the format chunk's body, the six fields that follow.
    put_u32(out, 16);
    put_u16(out, 1);  // integer PCM
    put_u16(out, kChannels);
    put_u32(out, kSampleRate);
    // Bytes per second, then bytes per frame; the two must agree with the channel count and sample
    // width.
    put_u32(out, kSampleRate * kChannels * (kBits / 8));
    put_u16(out, kChannels * (kBits / 8));
    put_u16(out, kBits);
    out += "data";
    put_u32(out, data_bytes);

    // The peak is taken over finite samples, since one infinity would bring the gain to zero and
    // silence the rest.
    float peak = 0.0f;
    std::size_t non_finite = 0;
    for (float x : samples) {
        if (std::isfinite(x))
            peak = std::max(peak, std::fabs(x));
        else
            ++non_finite;
    }
    if (non_finite) VX_ERROR(kWavTarget, msg::kNonFiniteSamples, non_finite, samples.size());
    // Quiet audio is raised as well as loud audio lowered: a peak of 0.5 gives a gain of 1.9, and
    // that sample becomes 0.95 * 32767, cut to 31128. Pure silence keeps a gain of 1 and avoids a
    // division by zero.
    const float gain = peak > 0.0f ? kTargetPeak / peak : 1.0f;
    for (float x : samples) {
        // A NaN or infinite sample is written as silence, so the sample count still matches the
        // size in the header.
        std::int16_t s = 0;
        if (std::isfinite(x)) {
            float v = x * gain * kFullScale;
            // Converting a float outside the 16-bit range to an integer is undefined, so the value
            // is clamped before the cast.
            v = std::min(std::max(v, -32768.0f), 32767.0f);
            s = static_cast<std::int16_t>(v);
        }
        put_u16(out, static_cast<std::uint16_t>(s));
    }
    return out;
}

// Writes to the exact path given with the default write options; save_wav_24k below picks the name
// and asks not to replace.
std::expected<void, kernel::KernelError> write_wav_24k(const std::filesystem::path& path,
                                                       std::span<const float> samples) {
    auto bytes = checked_bytes(samples);
    if (!bytes) return std::unexpected(bytes.error());
    if (auto w = write_file_atomic(path, *bytes); !w) return std::unexpected(wav_error(w.error()));
    return {};
}

std::expected<std::filesystem::path, kernel::KernelError> save_wav_24k(const std::filesystem::path& output_dir,
                                                                        std::string_view prefix,
                                                                        std::span<const float> samples,
                                                                        const Clock& clock) {
    // The samples are encoded once, before the loop, and the same bytes serve each attempt.
    auto bytes = checked_bytes(samples);
    if (!bytes) return std::unexpected(bytes.error());
    std::uint64_t nanos = wall_nanoseconds(clock);
    std::filesystem::path path = output_dir / wav_file_name(nanos, prefix);
    AtomicWrite how;
    how.no_replace = true;
    for (int attempt = 0;; ++attempt) {
        auto w = write_file_atomic(path, *bytes, how);
        if (w) return path;
        // A taken name alone leads to another try. Any other error, or the 1000th taken name, is
        // returned.
        if (w.error().value() != EEXIST || attempt + 1 == kNameAttempts)
            return std::unexpected(wav_error(w.error()));
        // The next name is one nanosecond later, so 42_tts.wav is followed by 43_tts.wav without
        // reading the clock again.
        path = output_dir / wav_file_name(++nanos, prefix);
    }
}

}  // namespace vx::plugins::cosyvoice
