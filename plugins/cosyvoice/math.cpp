// The inverse STFT (direct 16-point inverse DFT over precomputed angle tables),
// the dense affine transform and the NaN report. Every float operation follows
// the engine's fixed order, so results are reproducible to the bit.
#include "vx/plugins/cosyvoice/math.h"

#include "vx/log.h"
#include "vx/plugins/cosyvoice/cosyvoice_messages.h"

#include <array>
#include <cmath>
#include <limits>
#include <numbers>

namespace vx::plugins::cosyvoice {

namespace {

// Rebuilds a waveform from magnitude and phase frames, and provides the affine map and NaN check
// used around the models. istft turns each frame into complex bins, passes them to inverse_dft,
// overlaps the windowed results and divides by the summed squared window. The cosine, sine and
// window values come from one table set, built on first use and read-only afterwards. The order of
// the float additions is part of the contract, so regrouping a sum can change the output bits.
constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;

struct IstftTables {
    std::array<float, kIstftFft> window{};
    std::array<float, kIstftFft> window_sq{};
    // cos and sin of theta(k, t) = ((2*pi*t)*k)*0.0625, indexed [k][t].
    std::array<std::array<float, kIstftFft>, kIstftFft> cos{};
    std::array<std::array<float, kIstftFft>, kIstftFft> sin{};

    IstftTables() {
        for (std::size_t i = 0; i < kIstftFft; ++i) {
            // Dividing by the full length, not length minus one, gives a periodic Hann window:
            // entry 0 is 0, entry 4 is 0.5 and entry 8 is 1.
            float theta = (kTwoPi * static_cast<float>(i)) / static_cast<float>(kIstftFft);
            window[i] = 0.5f * (1.0f - std::cos(theta));
            window_sq[i] = window[i] * window[i];
        }
        for (std::size_t k = 0; k < kIstftFft; ++k)
            for (std::size_t t = 0; t < kIstftFft; ++t) {
                // Keep this grouping: another order of the multiplications can round differently.
                float theta = ((kTwoPi * static_cast<float>(t)) * static_cast<float>(k)) * 0.0625f;
                cos[k][t] = std::cos(theta);
                sin[k][t] = std::sin(theta);
            }
    }
};

const IstftTables& tables() {
    // The static is built once even when several threads arrive together, and it is const from
    // then on.
    static const IstftTables t;
    return t;
}

// One frame's 16 time samples from its 9 bins. Each sample still sums its
// terms in bin order; the loop runs over the samples inside, four at a time.
void inverse_dft(const std::array<float, kIstftBins>& re, const std::array<float, kIstftBins>& im,
                 std::array<float, kIstftFft>& out) {
    const IstftTables& tb = tables();
    std::array<float, kIstftFft> acc;
    // For bin 0 the cosine is 1 and the sine 0, so im[0] is not read.
    for (std::size_t t = 0; t < kIstftFft; ++t) acc[t] = re[0] * tb.cos[0][t];
    for (std::size_t k = 1; k < kIstftBins; ++k)
        for (std::size_t t = 0; t < kIstftFft; ++t) acc[t] += re[k] * tb.cos[k][t] - im[k] * tb.sin[k][t];
    for (std::size_t k = kIstftBins; k < kIstftFft; ++k) {
        const std::size_t m = kIstftFft - k;  // mirrored bins are the conjugates of 7..1
        // The sine term is added here, not subtracted, because conjugation flips the sign of im.
        // For k = 9 this reads bin 7.
        for (std::size_t t = 0; t < kIstftFft; ++t) acc[t] += re[m] * tb.cos[k][t] + im[m] * tb.sin[k][t];
    }
    for (std::size_t t = 0; t < kIstftFft; ++t) out[t] = acc[t] * 0.0625f;
}

}  // namespace

const float* istft_window() { return tables().window.data(); }

// Both inputs are bin-major with a stride of frames: the value of bin k in frame i is at k *
// frames + i. The result has 4 * (frames - 1) samples, so a single frame yields none.
std::expected<std::vector<float>, std::string> istft(std::span<const float> magnitude,
                                                     std::span<const float> phase, std::size_t frames) {
    if (frames == 0) return std::vector<float>{};
    // Dividing the size avoids the overflow that multiplying a huge frame count by the bin count
    // could cause.
    for (auto [name, arr] : {std::pair{"magnitude", magnitude}, std::pair{"phase", phase}})
        if (arr.size() / kIstftBins < frames)
            return std::unexpected(fmt::format(msg::kIstftTooShort, name, arr.size(), frames));

    const IstftTables& tb = tables();
    // The last frame starts one hop before kIstftHop * frames and is 16 long, so with a hop of 4
    // it ends 12 past that point.
    const std::size_t total = kIstftHop * frames + 12;
    std::vector<float> out(total, 0.0f);
    std::vector<float> wsum(total, 0.0f);
    std::array<float, kIstftBins> re{}, im{};
    std::array<float, kIstftFft> x{};
    for (std::size_t i = 0; i < frames; ++i) {
        for (std::size_t k = 0; k < kIstftBins; ++k) {
            float m = magnitude[k * frames + i];
            float p = phase[k * frames + i];
            re[k] = m * std::cos(p);
            im[k] = k == 0 ? 0.0f : m * std::sin(p);
        }
        inverse_dft(re, im, x);
        float* o = out.data() + kIstftHop * i;
        float* w = wsum.data() + kIstftHop * i;
        for (std::size_t t = 0; t < kIstftFft; ++t) {
            // The window is applied again on synthesis, so its square is what builds up in wsum
            // and must be divided out.
            o[t] += x[t] * tb.window[t];
            w[t] += tb.window_sq[t];
        }
    }
    // Where four frames overlap fully the weights add up to 1.5, for example 0 + 0.25 + 1 + 0.25.
    // Sample 0 has weight 0 and is skipped to avoid dividing by zero.
    for (std::size_t s = 0; s < total; ++s)
        if (wsum[s] > 1e-8f) out[s] /= wsum[s];

    constexpr std::size_t trim = kIstftFft / 2;
    // Drops half a frame at each end, where fewer frames overlap. Three frames give 24 raw
    // samples, of which 8 to 15 are kept.
    std::vector<float> result(out.begin() + trim, out.begin() + (kIstftHop * frames + kIstftHop));
    if (result.empty()) return result;
    float sum = 0.0f;
    for (float v : result) sum += v;
    float mean = sum / static_cast<float>(result.size());
    // Removes a constant offset from the whole clip, unless it is too small to matter.
    if (std::fabs(mean) > 1e-6f)
        for (float& v : result) v -= mean;
    return result;
}

// Computes weight * x + bias with one weight row of in_dim values per output. Values of x past
// in_dim are ignored.
std::expected<std::vector<float>, std::string> linear(std::span<const float> x, std::span<const float> weight,
                                                      std::span<const float> bias, std::size_t out_dim,
                                                      std::size_t in_dim) {
    if (x.size() < in_dim) return std::unexpected(fmt::format(msg::kLinearTooShort, "x", x.size(), in_dim));
    if (bias.size() < out_dim)
        return std::unexpected(fmt::format(msg::kLinearTooShort, "bias", bias.size(), out_dim));
    // The zero test guards the division. With in_dim 0 the result is just the bias.
    if (in_dim != 0 && weight.size() / in_dim < out_dim)
        return std::unexpected(
            fmt::format(msg::kLinearTooShort, "weight", weight.size(), fmt::format(msg::kDims, out_dim, in_dim)));

    // Each sum starts from its bias. The whole bias is copied, so one longer than out_dim makes
    // the result longer too.
    std::vector<float> y(bias.begin(), bias.end());
    // Eight outputs at a time, each still its own running sum in input order:
    // the same floats as one output after another, without the wait on each add.
    constexpr std::size_t kBlock = 8;
    std::size_t o = 0;
    for (; o + kBlock <= out_dim; o += kBlock) {
        std::array<float, kBlock> acc;
        for (std::size_t b = 0; b < kBlock; ++b) acc[b] = y[o + b];
        const float* w = weight.data() + o * in_dim;
        for (std::size_t i = 0; i < in_dim; ++i)
            for (std::size_t b = 0; b < kBlock; ++b) acc[b] += x[i] * w[b * in_dim + i];
        for (std::size_t b = 0; b < kBlock; ++b) y[o + b] = acc[b];
    }
    // Handles the outputs left after the blocks of eight: with out_dim 20, outputs 16 to 19.
    for (; o < out_dim; ++o) {
        float acc = y[o];
        const float* w = weight.data() + o * in_dim;
        for (std::size_t i = 0; i < in_dim; ++i) acc += x[i] * w[i];
        y[o] = acc;
    }
    return y;
}

// Logs an error if there are NaNs and otherwise does nothing. It neither changes the values nor
// reports back to the caller.
void check_nan(std::string_view label, std::span<const float> values) {
    std::size_t nans = 0;
    for (float v : values) nans += std::isnan(v) ? 1 : 0;
    if (nans == 0) return;
    float lo = std::numeric_limits<float>::infinity();
    float hi = -std::numeric_limits<float>::infinity();
    float sum = 0.0f;
    std::size_t count = 0;
    for (float v : values) {
        if (std::isnan(v)) continue;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        sum += v;
        ++count;
    }
    // When every value is NaN the mean is given as 0, and the range stays at its inverted
    // infinities.
    float mean = count ? sum / static_cast<float>(count) : 0.0f;
    VX_ERROR(kMathTarget, msg::kNanReport, label, nans, values.size(), lo, hi, mean);
}

}  // namespace vx::plugins::cosyvoice
