// The speech engine's numeric routines against numpy references made at build
// time (inverse STFT, resampling) and against the exact values the engine
// depends on (window, DC rule, summation order, NaN report text).
#include "vx/testing/log_capture.h"
#include "vx/plugins/cosyvoice/cosyvoice_messages.h"
#include "vx/plugins/cosyvoice/math.h"
#include "vx/plugins/cosyvoice/util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <numeric>
#include <random>

namespace cv = vx::plugins::cosyvoice;

namespace {

// Reads the reference file as one forward stream: a case count, then arrays, each of them a 64-bit
// length followed by that many raw 32-bit floats in the machine's own byte order. Nothing in the
// file is labelled, so a test must call count() and array() in exactly the order the values were
// written.
struct RefReader {
    std::ifstream in{VX_DSP_REFS, std::ios::binary};
    std::uint64_t count() {
        // Starting from 0 means a read at the end of the file gives an empty array, and the at(0)
        // calls below then throw instead of reading past it.
        std::uint64_t n = 0;
        in.read(reinterpret_cast<char*>(&n), sizeof n);
        return n;
    }
    std::vector<float> array() {
        std::vector<float> v(count());
        in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
        return v;
    }
};



// A refused call is recorded as a failure but yields an empty vector, so the caller carries on to
// its own size check.
std::vector<float> istft_ok(const std::vector<float>& mag, const std::vector<float>& phase, std::size_t n) {
    auto r = cv::istft(mag, phase, n);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(std::vector<float>{});
}

float mean(const std::vector<float>& v) {
    return std::accumulate(v.begin(), v.end(), 0.0f) / static_cast<float>(v.size());
}

}  // namespace

// Each case holds four arrays in the order frame count, magnitude, phase, expected signal. The
// frame count is itself stored as an array of one float.
TEST(Istft, MatchesTheNumpyInverseStftOnRandomFrames) {
    RefReader ref;
    ASSERT_TRUE(ref.in) << VX_DSP_REFS;
    std::uint64_t cases = ref.count();
    ASSERT_GT(cases, 0u);
    for (std::uint64_t c = 0; c < cases; ++c) {
        auto n = static_cast<std::size_t>(ref.array().at(0));
        auto mag = ref.array(), phase = ref.array(), want = ref.array();
        auto got = istft_ok(mag, phase, n);
        // Successive frames lie 4 samples apart and the padding at both ends is cut off, so n
        // frames give 4 * (n - 1) samples: 7 frames give 24.
        ASSERT_EQ(got.size(), 4 * (n - 1)) << n << " frames";
        for (std::size_t s = 0; s < got.size(); ++s) ASSERT_NEAR(got[s], want[s], 2e-5) << n << " frames, sample " << s;
    }
}

TEST(Istft, WindowIsTheSinglePrecisionPeriodicHann) {
    // Periodic means 0.5 - 0.5 * cos(2 * pi * i / 16), divided by 16 and not 15: entry 4 is 0.5,
    // entry 8 is 1, and the last entry equals entry 1 instead of returning to 0.
    const float want[16] = {0,         0.0380602f, 0.1464466f, 0.3086583f, 0.5f,       0.6913418f,
                            0.8535534f, 0.9619398f, 1,          0.9619398f, 0.8535533f, 0.6913416f,
                            0.5f,       0.3086582f, 0.1464465f, 0.0380602f};
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(cv::istft_window()[i], want[i], 1e-7) << i;
}

TEST(Istft, FrameCountEdges) {
    EXPECT_TRUE(istft_ok({}, {}, 0).empty());                                  // n = 0: nothing, no underflow
    // A single frame is valid input of 9 bins, yet 4 * (1 - 1) leaves no samples.
    EXPECT_TRUE(istft_ok(std::vector<float>(9, 1.0f), std::vector<float>(9, 0.3f), 1).empty());
    auto zeros = istft_ok(std::vector<float>(9 * 7, 0.0f), std::vector<float>(9 * 7, 1.0f), 7);
    EXPECT_EQ(zeros, std::vector<float>(24, 0.0f));

    struct Case { std::size_t mag, phase, frames; const char* which; };
    // Two frames need 2 * 9 = 18 values, so 17 is one short in either array. In the last case both
    // arrays are empty for one frame, and the magnitude is the one reported.
    for (Case c : {Case{17, 18, 2, "magnitude"}, Case{18, 17, 2, "phase"}, Case{0, 0, 1, "magnitude"}}) {
        auto r = cv::istft(std::vector<float>(c.mag), std::vector<float>(c.phase), c.frames);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), fmt::format(cv::msg::kIstftTooShort, c.which, c.which[0] == 'm' ? c.mag : c.phase,
                                         c.frames));
    }
}

// Arrays are laid out bin by bin: index bin * n + frame. Bin 0 of a real signal has no imaginary
// part, so its phase acts through the cosine alone, and flipping the sign must give identical
// floats.
TEST(Istft, OnlyTheCosineOfBinZerosPhaseCounts) {
    const std::size_t n = 6;
    std::mt19937 rng(7);
    // The lower limit of 0.1 keeps magnitudes and phases away from 0, so a flipped phase in
    // another bin has a visible effect.
    std::uniform_real_distribution<float> u(0.1f, 1.0f);
    std::vector<float> mag(9 * n), phase(9 * n);
    for (auto& v : mag) v = u(rng);
    for (auto& v : phase) v = u(rng);
    auto plus = istft_ok(mag, phase, n);
    for (std::size_t i = 0; i < n; ++i) phase[i] = -phase[i];  // bin 0 of every frame
    EXPECT_EQ(istft_ok(mag, phase, n), plus);
    phase[n] = -phase[n];  // bin 1 of frame 0 does matter
    EXPECT_NE(istft_ok(mag, phase, n), plus);
}

TEST(Istft, DcOffsetIsRemovedOnlyAboveOneMillionth) {
    // Bin 0 alone at phase 0 is a constant signal of magnitude / 12 in the
    // middle; its mean is the offset.
    const std::size_t n = 10;
    // Fills the first n entries, which are bin 0 of all ten frames. The 1/12 is the 1/16 of the
    // inverse transform times 2 / 1.5, the overlapped sum of the window over that of its square.
    auto dc = [&](float m) {
        std::vector<float> mag(9 * n, 0.0f), phase(9 * n, 0.0f);
        std::fill(mag.begin(), mag.begin() + n, m);
        return istft_ok(mag, phase, n);
    };
    auto quiet = dc(1.0e-5f);  // mean about 8e-7: left alone
    EXPECT_GT(mean(quiet), 5e-7f);
    EXPECT_LE(mean(quiet), 1e-6f);
    EXPECT_FLOAT_EQ(quiet[20], 1.0e-5f / 12.0f);
    auto loud = dc(1.0f);  // the same shape 1e5 times louder, shifted by its mean
    EXPECT_NEAR(mean(loud), 0.0f, 1e-6f);
    ASSERT_EQ(loud.size(), quiet.size());
    // The quiet signal kept its offset, so taking its mean away and scaling by 1e5 predicts what
    // the loud one must be after the correction.
    for (std::size_t s = 0; s < loud.size(); ++s) EXPECT_NEAR(loud[s], (quiet[s] - mean(quiet)) * 1e5f, 1e-5f) << s;
}

TEST(Linear, OneRunningSumBiasFirstInInputOrder) {
    // Any other order of these sums gives 1 instead of 0.
    const std::vector<float> x{1.0f, 1.0f, 1.0f};
    // Floats near 1e8 are 8 apart, so adding 1 there is lost. With the bias last, the first row
    // would give (1e8 - 1e8) + 1 = 1.
    const std::vector<float> w{1e8f, -1e8f, 0.0f,   // bias 1 first: (1 + 1e8) - 1e8 = 0
                               1e8f, 1.0f, -1e8f};  // 0 + 1e8 + 1 - 1e8 = 0
    // Four bias values for two outputs: the result has the length of the bias, not of out_dim.
    auto y = cv::linear(x, w, std::vector<float>{1.0f, 0.0f, 5.0f, -2.5f}, 2, 3);
    ASSERT_TRUE(y.has_value()) << y.error();
    EXPECT_EQ(*y, (std::vector<float>{0.0f, 0.0f, 5.0f, -2.5f}));  // the extra bias values stay
}

TEST(Linear, BlocksOfOutputsGiveTheSameFloatsAsOneAfterAnother) {
    // Both sizes are odd, so blocks of 2, 4, 8 or 16 outputs leave a remainder that must be summed
    // the same way.
    const std::size_t out_dim = 21, in_dim = 37;
    std::mt19937 rng(3);
    std::normal_distribution<float> g;
    std::vector<float> x(in_dim), w(out_dim * in_dim), b(out_dim);
    for (auto* v : {&x, &w, &b})
        for (auto& e : *v) e = g(rng) * 1000.0f;
    auto y = cv::linear(x, w, b, out_dim, in_dim);
    ASSERT_TRUE(y.has_value());
    for (std::size_t o = 0; o < out_dim; ++o) {
        // The plain loop defines the expected order, bias first and then inputs from 0 up. The
        // comparison is exact, so a regrouped sum would show.
        float acc = b[o];
        for (std::size_t i = 0; i < in_dim; ++i) acc += x[i] * w[o * in_dim + i];
        EXPECT_EQ((*y)[o], acc) << o;
    }
}

TEST(Linear, ArraysShorterThanTheDimensionsAreRefused) {
    struct Case { std::size_t x, w, b; const char* text; };
    // In each case one array is a single value short of 3 inputs, 2 x 3 weights or 2 biases, while
    // the other two fit.
    for (Case c : {Case{2, 6, 2, "linear: x has 2 values, fewer than 3"},
                   Case{3, 5, 2, "linear: weight has 5 values, fewer than 2 x 3"},
                   Case{3, 6, 1, "linear: bias has 1 values, fewer than 2"}}) {
        auto y = cv::linear(std::vector<float>(c.x), std::vector<float>(c.w), std::vector<float>(c.b), 2, 3);
        ASSERT_FALSE(y.has_value()) << c.text;
        EXPECT_EQ(y.error(), c.text);
    }
}

TEST(CheckNan, ReportsCountRangeAndMeanOfTheOthers) {
    vx::testing::LogCapture log;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    cv::check_nan("flow_mu", std::vector<float>{0.5f, 1.0f, -2.0f});
    EXPECT_TRUE(log.lines().empty());
    // The three valid values sum to 0.75, giving the mean 0.2500; the count still reports all 4.
    cv::check_nan("flow_mu", std::vector<float>{-1.5f, nan, 2.0f, 0.25f});
    // With no valid value the range keeps its starting infinities and the mean is reported as 0,
    // not as 0 / 0.
    cv::check_nan("cfm_mel", std::vector<float>{nan, nan});
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" ERROR vexlume::plugins::cosyvoice::math: "
                            "[cosyvoice] NaN in flow_mu: 1/4 values NaN, valid_range=[-1.5000, 2.0000], "
                            "valid_mean=0.2500\n"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("[cosyvoice] NaN in cfm_mel: 2/2 values NaN, valid_range=[inf, -inf], "
                            "valid_mean=0.0000\n"),
              std::string::npos)
        << lines[1];
}

TEST(Resample, MatchesNumpyInterpolation) {
    RefReader ref;
    ASSERT_TRUE(ref.in);
    // This reader starts at the head of the file again, so it must step over four arrays for each
    // inverse STFT case to reach the resampling count.
    for (std::uint64_t c = ref.count() * 4; c > 0; --c) ref.array();  // the inverse STFT cases come first
    std::uint64_t cases = ref.count();
    ASSERT_GT(cases, 0u);
    for (std::uint64_t c = 0; c < cases; ++c) {
        auto rates = ref.array();
        auto x = ref.array(), want = ref.array();
        auto from = static_cast<std::uint32_t>(rates.at(0)), to = static_cast<std::uint32_t>(rates.at(1));
        auto got = cv::resample_linear(x, from, to);
        ASSERT_EQ(got.size(), want.size()) << from << " -> " << to;
        for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-6) << from << " -> " << to << " at " << i;
    }
}

TEST(Resample, ExactEdges) {
    std::vector<float> x(48000);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(static_cast<float>(i) * 0.01f);
    auto down = cv::resample_linear(x, 48000, 16000);
    ASSERT_EQ(down.size(), 16000u);
    // At a ratio of 3 every output falls exactly on input sample 3 * i, so no interpolation error
    // is allowed.
    for (std::size_t i = 0; i < down.size(); ++i) ASSERT_EQ(down[i], x[3 * i]) << i;

    // Output positions are 0, 2/3 and 4/3 in the input. The last lies beyond the final sample and
    // takes its value.
    auto up = cv::resample_linear(std::vector<float>{0.25f, -0.75f}, 16000, 24000);
    ASSERT_EQ(up.size(), 3u);
    EXPECT_EQ(up[0], 0.25f);
    EXPECT_EQ(up[2], -0.75f);

    EXPECT_EQ(cv::resample_linear(std::vector<float>{1.0f, 2.0f}, 16000, 16000), (std::vector<float>{1.0f, 2.0f}));
    EXPECT_TRUE(cv::resample_linear({}, 44100, 16000).empty());
    EXPECT_TRUE(cv::resample_linear(x, 0, 16000).empty());  // no rate: no samples, not an endless array
    EXPECT_TRUE(cv::resample_linear(x, 16000, 0).empty());
}
