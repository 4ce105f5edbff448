// Reference recordings read through libsndfile into mono f32 samples at a
// requested rate, and the front end's features of them: speech tokens, the
// 24 kHz prompt mel and the speaker embedding. libsndfile (with its codec
// libraries) is opened on the first recording read (vx/shared_library.h).
#include "vx/plugins/cosyvoice/audio.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sndfile.h>

#include <memory>
#include <set>

#include "vx/log.h"
#include "vx/shared_library.h"
#include "vx/plugins/cosyvoice/cosyvoice_messages.h"
#include "vx/plugins/cosyvoice/onnx.h"
#include "vx/plugins/cosyvoice/util.h"

namespace vx::plugins::cosyvoice {

namespace {
constexpr std::string_view kAudioTarget = "vexlume::plugins::cosyvoice::audio";

// The libsndfile functions called in this file. They are reached as members of Sndfile and not as
// linked symbols, so a newly used function has to be added to this list.
#define VX_SNDFILE_FUNCTIONS(X) X(sf_open) X(sf_close) X(sf_strerror) X(sf_readf_float) X(sf_readf_int)
VX_LIBRARY_API(Sndfile, "libsndfile.so.1", VX_SNDFILE_FUNCTIONS);

// Closes through the loaded library. unique_ptr skips the deleter for a null handle, and a handle
// that is not null came from sf_open of that library, so the result is dereferenced unchecked.
struct CloseFile {
    void operator()(SNDFILE* f) const { vx::library_api<Sndfile>()->sf_close(f); }
};

// Bits per sample of the subtypes the reader decodes; 0 for others.
int sample_bits(int format, bool& is_float) {
    is_float = false;
    // The mask keeps only the sample encoding and drops the container and byte order, so the same
    // cases serve WAV and other containers.
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8: return 8;
        case SF_FORMAT_PCM_16: return 16;
        case SF_FORMAT_PCM_24: return 24;
        case SF_FORMAT_PCM_32: return 32;
        case SF_FORMAT_FLOAT: is_float = true; return 32;
        // Encodings not listed, 64-bit float among them, give 0, which load_wav turns into a
        // format error.
        default: return 0;
    }
}
}  // namespace

// Decodes to floats, averages the channels to one and resamples to target_rate. A max_seconds
// above zero limits how much of the file is read, measured at the file's own rate; zero or less
// reads to the end. Each failure carries the path and a reason.
std::expected<std::vector<float>, kernel::KernelError> load_wav(const std::filesystem::path& path,
                                                                uint32_t target_rate, double max_seconds) {
    auto fail = [&](std::string_view reason) {
        return std::unexpected(kernel::KernelError::inference_failed(fmt::format(msg::kOpenWav, path.string(), reason)));
    };
    const auto& loaded = vx::library_api<Sndfile>();
    if (!loaded) return fail(loaded.error());
    const Sndfile& sf = *loaded;
    // Zeroed because libsndfile expects the format field to be 0 when it opens a file for reading.
    SF_INFO info{};
    std::unique_ptr<SNDFILE, CloseFile> file(sf.sf_open(path.c_str(), SFM_READ, &info));
    // A failed open leaves no handle to ask, so the error text is fetched with a null one.
    if (!file) return fail(sf.sf_strerror(nullptr));
    if (info.samplerate <= 0) return fail(msg::kWavNoRate);
    if (info.channels <= 0) return fail(msg::kWavNoChannels);
    bool is_float = false;
    const int bits = sample_bits(info.format, is_float);
    if (bits == 0) return fail(msg::kWavFormat);
    VX_INFO(kAudioTarget, msg::kWavHeader, info.samplerate, info.channels, bits, is_float ? "Float" : "Int", info.frames);

    // Read in pieces up to the end or the asked length, so a header's frame
    // count is never trusted for an allocation.
    const auto channels = static_cast<size_t>(info.channels);
    // The limit counts frames, not single samples, and drops a fraction: 2.5 s at 44100 Hz is
    // 110250 frames. -1 stands for no limit.
    const sf_count_t limit = max_seconds > 0 ? static_cast<sf_count_t>(max_seconds * info.samplerate) : -1;
    // At most 32768 frames a round. A limit of 80000 frames is read as 32768, 32768 and 14464.
    constexpr sf_count_t kPiece = 1 << 15;
    std::vector<float> interleaved;
    std::vector<int32_t> ints;
    for (sf_count_t read = 0; limit < 0 || read < limit;) {
        const sf_count_t want = limit < 0 ? kPiece : std::min(kPiece, limit - read);
        const size_t at = interleaved.size();
        // Grown by the full request before the read and cut to the frames received after it, so no
        // unread zeros stay at the end.
        interleaved.resize(at + static_cast<size_t>(want) * channels);
        sf_count_t got = 0;
        if (is_float) {
            got = sf.sf_readf_float(file.get(), interleaved.data() + at, want);
        } else {
            // Integers come left-aligned in 32 bits, so one divisor serves every width.
            ints.resize(static_cast<size_t>(want) * channels);
            got = sf.sf_readf_int(file.get(), ints.data(), want);
            // A 16-bit sample of 16384 arrives as 16384 * 65536 = 2^30 and becomes 0.5. A negative
            // count is taken as 0, so nothing is converted then.
            for (size_t i = 0; i < static_cast<size_t>(std::max<sf_count_t>(got, 0)) * channels; ++i)
                interleaved[at + i] = static_cast<float>(ints[i]) / 2147483648.0f;
        }
        got = std::max<sf_count_t>(got, 0);
        interleaved.resize(at + static_cast<size_t>(got) * channels);
        read += got;
        // Fewer frames than asked for ends the loop, whether at the end of the file or on a read
        // error; what was read so far is kept and returned.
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
            // Dividing by the channel count keeps the mix within the range of its inputs: 0.5 and
            // -0.1 give 0.2.
            mono.push_back(sum / static_cast<float>(channels));
        }
    }
    // The duration uses the file's rate, as the samples have not been resampled yet.
    VX_INFO(kAudioTarget, msg::kWavLoaded, mono.size(), static_cast<double>(mono.size()) / info.samplerate);
    const auto rate = static_cast<uint32_t>(info.samplerate);
    if (rate == target_rate) return mono;
    return resample_linear(mono, rate, target_rate);
}

namespace {
// Length of the speaker embedding's input; shorter recordings are padded to it and longer ones
// cut.
constexpr size_t kEmbeddingSamples = 48000;  // 3 s at 16 kHz
constexpr size_t kTokenSamples = 480000;     // 30 s at 16 kHz
// Sets the middle dimension of the tokenizer's input and divides the feature count into frames, so
// it has to match what the log-mel session puts out.
constexpr size_t kLogMelBins = 128;

kernel::KernelError not_loaded(std::string_view text) { return kernel::KernelError::inference_failed(std::string(text)); }
}  // namespace

// Turns the recording into token ids in two model runs: samples to log-mel features, then features
// to ids. The recording is loaded before the sessions are checked, so an unreadable file is
// reported ahead of a missing model.
std::expected<std::vector<uint32_t>, kernel::KernelError> extract_speech_tokens(const CosyVoiceModels& models,
                                                                                const std::filesystem::path& path,
                                                                                std::stop_token stop) {
    auto audio = load_wav(path, 16000, kReferenceSeconds);
    if (!audio) return std::unexpected(audio.error());
    // Only longer input is cut; a shorter recording keeps its length, and `n` below is taken after
    // the cut.
    if (audio->size() > kTokenSamples) audio->resize(kTokenSamples);
    if (!models.whisper_logmel_session) return std::unexpected(not_loaded(msg::kWhisperNotLoaded));
    const auto n = static_cast<int64_t>(audio->size());
    const OnnxInput mel_in[] = {{"audio", std::span<const float>(*audio), {1, n}}};
    auto mel = run_onnx(*models.whisper_logmel_session, mel_in, 1, stop);
    if (!mel) return std::unexpected(onnx_error<msg::kWhisperRun, msg::kWhisperExtract, msg::kWhisperInput>(mel.error()));
    std::vector<float> feats = std::move(mel->front().values);
    // Rounds down: 384010 values at 128 bins give 3000 frames, and the 10 left over are dropped
    // before the tokenizer runs.
    const size_t frames = feats.size() / kLogMelBins;
    VX_INFO(kAudioTarget, msg::kWhisperFrames, frames, n, static_cast<double>(n) / 16000.0);

    if (!models.speech_tokenizer_session) return std::unexpected(not_loaded(msg::kSpeechTokenizerNotLoaded));
    // A read-out that is not a whole number of frames is cut to whole frames.
    feats.resize(frames * kLogMelBins);
    // The tokenizer gets the frame count as a value too, and it must agree with the last dimension
    // of `feats`.
    const int32_t length[] = {static_cast<int32_t>(frames)};
    const OnnxInput tok_in[] = {
        {"feats", std::span<const float>(feats), {1, static_cast<int64_t>(kLogMelBins), static_cast<int64_t>(frames)}},
        {"feats_length", std::span<const int32_t>(length), {1}}};
    auto out = run_onnx_ids(*models.speech_tokenizer_session, tok_in, stop);
    if (!out)
        return std::unexpected(onnx_error<msg::kSpeechTokenizerRun, msg::kTokenizerExtract, msg::kTokenizerFeats,
                                          msg::kTokenizerLen>(out.error()));
    std::vector<uint32_t> ids(out->ids.begin(), out->ids.end());
    // The set is ordered, so its first and last elements are the lowest and highest id. With no
    // ids the log shows zeros, since an empty set has no element to read.
    const std::set<uint32_t> distinct(ids.begin(), ids.end());
    VX_INFO(kAudioTarget, msg::kPromptTokens, ids.size(), distinct.empty() ? 0u : *distinct.begin(),
            distinct.empty() ? 0u : *distinct.rbegin(), distinct.size());
    return ids;
}

// Makes the mel that conditions the zero-shot voice. It is computed at the output rate
// kSampleRate, unlike the 16 kHz used for tokens and embedding, and has no cut beyond
// kReferenceSeconds.
std::expected<std::vector<float>, kernel::KernelError> extract_prompt_mel(const CosyVoiceModels& models,
                                                                          const std::filesystem::path& path,
                                                                          std::stop_token stop) {
    auto audio = load_wav(path, kSampleRate, kReferenceSeconds);
    if (!audio) return std::unexpected(audio.error());
    if (!models.feat_mel_24k_session) return std::unexpected(not_loaded(msg::kFeatMelNotLoaded));
    const OnnxInput in[] = {{"audio", std::span<const float>(*audio), {1, static_cast<int64_t>(audio->size())}}};
    auto out = run_onnx(*models.feat_mel_24k_session, in, 1, std::move(stop));
    if (!out) return std::unexpected(onnx_error<msg::kFeatMelRun, msg::kFeatMelExtract, msg::kFeatMelInput>(out.error()));
    std::vector<float> mel = std::move(out->front().values);
    VX_INFO(kAudioTarget, msg::kPromptFeat, mel.size() / 80, audio->size(), kSampleRate);
    return mel;
}

// Describes the speaker from a fixed-length start of the recording: filter-bank features, each
// column's mean removed, then the embedding model.
std::expected<std::vector<float>, kernel::KernelError> extract_speaker_embedding(const CosyVoiceModels& models,
                                                                                 const std::filesystem::path& path,
                                                                                 std::stop_token stop) {
    auto audio = load_wav(path, 16000, kReferenceSeconds);
    if (!audio) return std::unexpected(audio.error());
    // Cuts or pads in one call, so the model input has the same length for each recording. A 1.5 s
    // clip has 24000 samples and gets 24000 zeros behind them.
    audio->resize(kEmbeddingSamples, 0.0f);
    if (!models.mel_fbank_session) return std::unexpected(not_loaded(msg::kMelFbankNotLoaded));
    const OnnxInput fbank_in[] = {{"audio", std::span<const float>(*audio), {1, static_cast<int64_t>(kEmbeddingSamples)}}};
    auto fbank = run_onnx(*models.mel_fbank_session, fbank_in, 1, stop);
    if (!fbank) return std::unexpected(onnx_error<msg::kFbankRun, msg::kFbankExtract, msg::kFbankInput>(fbank.error()));
    OnnxOutput& bank = fbank->front();
    // The loops below index by these dimensions, so they are checked first; a positive frame count
    // also keeps the mean from dividing by zero.
    if (bank.shape.size() != 3 || bank.shape[0] != 1 || bank.shape[1] <= 0 || bank.shape[2] <= 0)
        return std::unexpected(kernel::KernelError::inference_failed(
            fmt::format(msg::kFbankExtract, fmt::format(msg::kFbankShape, fmt::join(bank.shape, ", ")))));
    const auto frames = static_cast<size_t>(bank.shape[1]);
    const auto width = static_cast<size_t>(bank.shape[2]);
    std::vector<float>& v = bank.values;
    // Takes the mean over time from each feature column, in place. A column of 1, 2, 6 has the
    // mean 3 and becomes -2, -1, 3.
    for (size_t j = 0; j < width; ++j) {
        float sum = 0;
        for (size_t t = 0; t < frames; ++t) sum += v[t * width + j];
        const float mean = sum / static_cast<float>(frames);
        for (size_t t = 0; t < frames; ++t) v[t * width + j] -= mean;
    }

    if (!models.campplus_session) return std::unexpected(not_loaded(msg::kCampplusNotLoaded));
    // The input is a view of the values inside `fbank`, which therefore has to stay alive until
    // the run returns.
    const OnnxInput cam_in[] = {{"input", std::span<const float>(v), {1, bank.shape[1], bank.shape[2]}}};
    auto out = run_onnx(*models.campplus_session, cam_in, 1, std::move(stop));
    if (!out) return std::unexpected(onnx_error<msg::kCampplusRun, msg::kCampplusExtract, msg::kCampplusInput>(out.error()));
    return std::move(out->front().values);
}

}  // namespace vx::plugins::cosyvoice
