// The engine's ONNX stages: the flow-matching solver over the estimator
// session, and the vocoder (mel to waveform through the network's
// short-time spectrum and istft).
#include "vx/plugins/cosyvoice/infer.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <random>

#include "vx/log.h"
#include "vx/plugins/cosyvoice/cosyvoice_messages.h"
#include "vx/plugins/cosyvoice/math.h"

namespace vx::plugins::cosyvoice {

namespace {
constexpr std::string_view kTarget = "vexlume::plugins::cosyvoice::infer";

kernel::KernelError fail(std::string text) { return kernel::KernelError::inference_failed(std::move(text)); }

// 23 top bits of a draw as a value in [0, 1).
float uniform(std::mt19937& g) {
    uint32_t bits = 0x3F800000u | (g() >> 9);
    float one_two;
    std::memcpy(&one_two, &bits, sizeof one_two);
    return one_two - 1.0f;
}
std::string cfm_input_text(size_t index, const std::string& text) {
    switch (index) {
        case 0: return fmt::format(msg::kCfmX, text);
        case 1: return fmt::format(msg::kCfmMask, text);
        case 2: return fmt::format(msg::kCfmMu, text);
        case 3: return fmt::format(msg::kCfmT, text);
        case 4: return fmt::format(msg::kCfmSpks, text);
        default: return fmt::format(msg::kCfmCond, text);
    }
}
}  // namespace

float normal_sample() {
    thread_local std::mt19937 generator{std::random_device{}()};
    float u1 = 0;
    do u1 = uniform(generator) + 1e-10f;
    while (!(u1 < 1.0f));
    const float u2 = uniform(generator);
    return std::sqrt(-2.0f * std::log(u1)) * std::cos(6.2831855f * u2);
}

NoiseSource system_noise() {
    return [](size_t n) {
        std::vector<float> v(n);
        for (float& x : v) x = normal_sample();
        return v;
    };
}

std::expected<std::vector<float>, kernel::KernelError> flow_matching_onnx(
    const std::shared_ptr<const OnnxSession>& estimator, std::span<const float> spk_affine_w,
    std::span<const float> spk_affine_b, std::span<const float> mu, size_t frames, std::span<const float> speaker,
    std::span<const float> prompt, size_t prompt_frames, const NoiseSource& noise, std::stop_token stop) {
    const size_t row = kMelBins * frames;
    if (mu.size() < row) return std::unexpected(fail(fmt::format(msg::kCfmMu, fmt::format(msg::kCfmShort, mu.size(), row))));
    if (prompt.size() < prompt_frames * kMelBins)
        return std::unexpected(
            fail(fmt::format(msg::kCfmCond, fmt::format(msg::kCfmShort, prompt.size(), prompt_frames * kMelBins))));
    if (speaker.size() < kSpeakerWidth)
        return std::unexpected(
            fail(fmt::format(msg::kCfmSpks, fmt::format(msg::kCfmShort, speaker.size(), kSpeakerWidth))));

    std::vector<float> unit(speaker.begin(), speaker.begin() + kSpeakerWidth);
    float sum = 0;
    for (float v : unit) sum += v * v;
    if (sum > 0)
        for (float& v : unit) v /= std::sqrt(sum);
    auto projected = linear(unit, spk_affine_w, spk_affine_b, kMelBins, kSpeakerWidth);
    if (!projected) return std::unexpected(fail(fmt::format(msg::kCfmSpks, projected.error())));
    if (projected->size() != kMelBins)
        return std::unexpected(fail(fmt::format(msg::kCfmSpks, fmt::format(msg::kCfmShort, projected->size(), kMelBins))));

    std::vector<float> mu_in(2 * row), cond(2 * row, 0.0f), mask(2 * frames, 1.0f), spks(2 * kMelBins);
    for (size_t r = 0; r < 2; ++r) {
        for (size_t c = 0; c < kMelBins; ++c)
            for (size_t j = 0; j < frames; ++j) {
                mu_in[r * row + c * frames + j] = mu[j * kMelBins + c];
                if (j < prompt_frames) cond[r * row + c * frames + j] = prompt[j * kMelBins + c];
            }
        std::copy(projected->begin(), projected->end(), spks.begin() + static_cast<std::ptrdiff_t>(r * kMelBins));
    }
    std::vector<float> x = noise(2 * row);
    if (x.size() != 2 * row) return std::unexpected(fail(fmt::format(msg::kCfmX, fmt::format(msg::kCfmShort, x.size(), 2 * row))));
    if (!estimator) return std::unexpected(fail(std::string(msg::kFlowDecoderNotLoaded)));

    const auto f = static_cast<int64_t>(frames);
    for (int i = 0; i < 10; ++i) {
        const float t = static_cast<float>(i) * 0.1f;
        const float times[2] = {t, t};
        const OnnxInput inputs[] = {{"x", x, {2, 80, f}},       {"mask", mask, {2, 1, f}},
                                    {"mu", mu_in, {2, 80, f}},  {"t", times, {2}},
                                    {"spks", spks, {2, 80}},    {"cond", cond, {2, 80, f}}};
        auto out = run_onnx(*estimator, inputs, 1, stop);
        if (!out) {
            const OnnxFailure& e = out.error();
            switch (e.step) {
                case OnnxFailure::Step::Input: return std::unexpected(fail(cfm_input_text(e.index, e.text)));
                case OnnxFailure::Step::Run: return std::unexpected(fail(fmt::format(msg::kCfmDecoder, e.text)));
                case OnnxFailure::Step::Output: return std::unexpected(fail(fmt::format(msg::kCfmExtract, e.text)));
            }
        }
        const std::vector<float>& v = (*out)[0].values;
        if (v.size() < row)
            return std::unexpected(fail(fmt::format(msg::kCfmExtract, fmt::format(msg::kCfmShort, v.size(), row))));
        for (size_t k = 0; k < row; ++k) {
            x[k] += 0.1f * v[k];
            x[row + k] = x[k];
        }
    }
    x.resize(row);
    return x;
}

std::expected<std::vector<float>, kernel::KernelError> hift_vocode(const std::shared_ptr<const OnnxSession>& hift,
                                                                   std::span<const float> mel, size_t frames,
                                                                   std::stop_token stop) {
    const size_t source_frames = 120 * frames + 1;
    const std::vector<float> source(kIstftBins * source_frames, 0.0f);
    if (!hift) return std::unexpected(fail(std::string(msg::kHiftNotLoaded)));
    const auto f = static_cast<int64_t>(frames);
    const std::vector<int64_t> source_shape{1, static_cast<int64_t>(kIstftBins), static_cast<int64_t>(source_frames)};
    const OnnxInput inputs[] = {{"mel", mel, {1, static_cast<int64_t>(kMelBins), f}},
                                {"source_stft_real", source, source_shape},
                                {"source_stft_imag", source, source_shape}};
    auto out = run_onnx(*hift, inputs, 2, std::move(stop));
    if (!out) {
        const OnnxFailure& e = out.error();
        switch (e.step) {
            case OnnxFailure::Step::Input:
                if (e.index == 0) return std::unexpected(fail(fmt::format(msg::kHiftMel, e.text)));
                if (e.index == 1) return std::unexpected(fail(fmt::format(msg::kHiftReal, e.text)));
                return std::unexpected(fail(fmt::format(msg::kHiftImag, e.text)));
            case OnnxFailure::Step::Run: return std::unexpected(fail(fmt::format(msg::kHiftRun, e.text)));
            case OnnxFailure::Step::Output:
                if (e.index == 0) return std::unexpected(fail(fmt::format(msg::kExtractMag, e.text)));
                return std::unexpected(fail(fmt::format(msg::kExtractPhase, e.text)));
        }
    }
    const std::vector<float>& magnitude = (*out)[0].values;
    const std::vector<float>& phase = (*out)[1].values;
    const size_t stft_frames = magnitude.size() / kIstftBins;
    if (stft_frames == 0 || magnitude.size() != stft_frames * kIstftBins || phase.size() != magnitude.size())
        return std::unexpected(fail(fmt::format(msg::kExtractPhase,
                                                fmt::format(msg::kHiftOutputSizes, magnitude.size(), phase.size()))));
    auto samples = istft(magnitude, phase, stft_frames);
    if (!samples) return std::unexpected(fail(fmt::format(msg::kHiftIstft, samples.error())));
    VX_INFO(kTarget, msg::kHiftDone, stft_frames, samples->size(),
            static_cast<double>(samples->size()) / static_cast<double>(kVocoderRate));
    return std::move(*samples);
}

}  // namespace vx::plugins::cosyvoice
