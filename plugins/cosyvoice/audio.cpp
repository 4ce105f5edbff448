// Reference recordings read through libsndfile into mono f32 samples at a
// requested rate.
#include "vx/plugins/cosyvoice/audio.h"

#include <fmt/format.h>
#include <sndfile.h>

#include <memory>

#include "vx/log.h"
#include "vx/plugins/cosyvoice/cosyvoice_messages.h"
#include "vx/plugins/cosyvoice/util.h"

namespace vx::plugins::cosyvoice {

namespace {
constexpr std::string_view kTarget = "vexlume::plugins::cosyvoice::audio";

struct CloseFile {
    void operator()(SNDFILE* f) const { sf_close(f); }
};

// Bits per sample of the subtypes the reader decodes; 0 for others.
int sample_bits(int format, bool& is_float) {
    is_float = false;
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8: return 8;
        case SF_FORMAT_PCM_16: return 16;
        case SF_FORMAT_PCM_24: return 24;
        case SF_FORMAT_PCM_32: return 32;
        case SF_FORMAT_FLOAT: is_float = true; return 32;
        default: return 0;
    }
}
}  // namespace

std::expected<std::vector<float>, kernel::KernelError> load_wav(const std::filesystem::path& path,
                                                                uint32_t target_rate, double max_seconds) {
    auto fail = [&](std::string_view reason) {
        return std::unexpected(kernel::KernelError::inference_failed(fmt::format(msg::kOpenWav, path.string(), reason)));
    };
    SF_INFO info{};
    std::unique_ptr<SNDFILE, CloseFile> file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file) return fail(sf_strerror(nullptr));
    if (info.samplerate <= 0) return fail(msg::kWavNoRate);
    if (info.channels <= 0) return fail(msg::kWavNoChannels);
    bool is_float = false;
    const int bits = sample_bits(info.format, is_float);
    if (bits == 0) return fail(msg::kWavFormat);
    VX_INFO(kTarget, msg::kWavHeader, info.samplerate, info.channels, bits, is_float ? "Float" : "Int", info.frames);

    // Read in pieces up to the end or the asked length, so a header's frame
    // count is never trusted for an allocation.
    const auto channels = static_cast<size_t>(info.channels);
    const sf_count_t limit = max_seconds > 0 ? static_cast<sf_count_t>(max_seconds * info.samplerate) : -1;
    constexpr sf_count_t kPiece = 1 << 15;
    std::vector<float> interleaved;
    std::vector<int32_t> ints;
    for (sf_count_t read = 0; limit < 0 || read < limit;) {
        const sf_count_t want = limit < 0 ? kPiece : std::min(kPiece, limit - read);
        const size_t at = interleaved.size();
        interleaved.resize(at + static_cast<size_t>(want) * channels);
        sf_count_t got = 0;
        if (is_float) {
            got = sf_readf_float(file.get(), interleaved.data() + at, want);
        } else {
            // Integers come left-aligned in 32 bits, so one divisor serves every width.
            ints.resize(static_cast<size_t>(want) * channels);
            got = sf_readf_int(file.get(), ints.data(), want);
            for (size_t i = 0; i < static_cast<size_t>(std::max<sf_count_t>(got, 0)) * channels; ++i)
                interleaved[at + i] = static_cast<float>(ints[i]) / 2147483648.0f;
        }
        got = std::max<sf_count_t>(got, 0);
        interleaved.resize(at + static_cast<size_t>(got) * channels);
        read += got;
        if (got < want) break;
    }

    std::vector<float> mono;
    if (channels == 1) {
        mono = std::move(interleaved);
    } else {
        mono.reserve(interleaved.size() / channels + 1);
        for (size_t at = 0; at < interleaved.size(); at += channels) {
            float sum = 0;
            for (size_t c = at; c < std::min(at + channels, interleaved.size()); ++c) sum += interleaved[c];
            mono.push_back(sum / static_cast<float>(channels));
        }
    }
    VX_INFO(kTarget, msg::kWavLoaded, mono.size(), static_cast<double>(mono.size()) / info.samplerate);
    const auto rate = static_cast<uint32_t>(info.samplerate);
    if (rate == target_rate) return mono;
    return resample_linear(mono, rate, target_rate);
}

}  // namespace vx::plugins::cosyvoice
