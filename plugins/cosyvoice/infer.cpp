// The engine's ONNX stages: the vocoder (mel to waveform through the
// network's short-time spectrum and istft).
#include "vx/plugins/cosyvoice/infer.h"

#include <fmt/format.h>

#include "vx/log.h"
#include "vx/plugins/cosyvoice/cosyvoice_messages.h"
#include "vx/plugins/cosyvoice/math.h"

namespace vx::plugins::cosyvoice {

namespace {
constexpr std::string_view kTarget = "vexlume::plugins::cosyvoice::infer";

kernel::KernelError fail(std::string text) { return kernel::KernelError::inference_failed(std::move(text)); }
}  // namespace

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
