// The ONNX stages on tiny graphs with the real input and output names,
// against numpy's outputs of the same graphs (make_engine_fixtures.py).
#include "vx/plugins/cosyvoice/infer.h"

#include <gtest/gtest.h>

#include <thread>

#include "vx/testing/log_capture.h"
#include "vx/plugins/cosyvoice/math.h"
#include "vx/tensor/testing/fixtures.h"

namespace fs = std::filesystem;
using namespace vx::plugins::cosyvoice;

namespace {

const fs::path kHift = fs::path(VX_ENGINE_FIXTURES) / "hift";

// A failed load is reported here and returned as null, which `hift_vocode` then refuses with its
// own message instead of crashing the test.
std::shared_ptr<const OnnxSession> session(const std::string& file) {
    auto s = load_onnx(kHift / file, OnnxGroup::Gpu);
    EXPECT_TRUE(s) << s.error().display();
    return s ? *s : nullptr;
}

// A missing array becomes an empty vector after its failure is recorded, so the caller goes on to
// its own checks.
std::vector<float> hift_npy(const std::string& name) {
    auto a = vx::tensor::testing::read_npy(kHift / name);
    EXPECT_TRUE(a) << a.error();
    return a ? a->values : std::vector<float>{};
}

// The capture is created before any vocoding so that the log line checked at the end is recorded.
TEST(Vocoder, MatchesTheReferenceSpectrumThroughIstft) {
    vx::testing::LogCapture log;
    auto hift = session("hift_noistft.onnx");
    auto samples = hift_vocode(hift, hift_npy("mel.npy"), 3);
    ASSERT_TRUE(samples) << samples.error().display();
    // The vocoder makes 120 STFT frames per mel frame plus one, so 3 mel frames give 361. The 360
    // steps between them, at 4 samples each, give the 1440 samples checked next.
    auto expected = istft(hift_npy("magnitude.npy"), hift_npy("phase.npy"), 361).value();
    ASSERT_EQ(samples->size(), 480u * 3);
    // Equal lengths are required first because the loop indexes both vectors by the expected size.
    ASSERT_EQ(expected.size(), samples->size());
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_NEAR((*samples)[i], expected[i], 1e-4) << i;

    // 100 frames: 480 samples each, two seconds.
    samples = hift_vocode(hift, std::vector<float>(80 * 100, 0.5f), 100);
    // Only the length and the log line are checked for this flat mel, as there is no reference
    // output for it: 100 × 120 + 1 = 12001 STFT frames, and 12000 × 4 = 48000 samples.
    ASSERT_TRUE(samples) << samples.error().display();
    EXPECT_EQ(samples->size(), 48000u);
    EXPECT_TRUE(log.contains("[cosyvoice] HiFTNet vocoder: 12001 STFT frames → 48000 audio samples (2.0s)"));
}

TEST(Vocoder, FailuresNameTheStep) {
    auto hift = session("hift_noistft.onnx");
    struct Case {
        std::shared_ptr<const OnnxSession> session;
        size_t values;
        std::string expected;
    };
    // A full mel here is 80 × 3 = 240 values. The null session and the one-output graph both get a
    // full one, so the session alone causes their failures, while 239 values fall one short of the
    // shape.
    const Case cases[] = {
        {nullptr, 240, "Model inference failed: hift not loaded"},
        {hift, 239, "Model inference failed: hift mel: 239 values do not fill the shape [1, 80, 3]"},
        {session("one_output.onnx"), 240, "Model inference failed: extract phase: the model has 1 outputs, needs 2"},
    };
    for (const Case& c : cases) {
        auto r = hift_vocode(c.session, std::vector<float>(c.values, 0.1f), 3);
        ASSERT_FALSE(r) << c.expected;
        EXPECT_EQ(r.error().display(), c.expected);
    }
}

}  // namespace

namespace {

const fs::path kCfm = fs::path(VX_ENGINE_FIXTURES) / "cfm";

// Unwrapping with `value()` makes a missing fixture end the test here, unlike `hift_npy`, which
// goes on with an empty vector.
std::vector<float> cfm(const std::string& name) {
    return vx::tensor::testing::read_npy(kCfm / (name + ".npy")).value().values;
}

TEST(FlowSolver, MatchesTheTenStepReference) {
    auto est = load_onnx(kCfm / "flow.decoder.estimator.fp32.onnx", OnnxGroup::Gpu).value();
    const auto w = cfm("w"), b = cfm("b"), mu = cfm("mu"), noise = cfm("noise");
    // Replaces the random start with the noise the reference was computed from, and checks that
    // the solver asks for exactly that many values. Without it the outputs could not be compared.
    auto fixed = [&](size_t n) {
        EXPECT_EQ(n, noise.size());
        return noise;
    };
    struct Case {
        std::vector<float> speaker, prompt;
        size_t prompt_frames;
        std::string expected;
    };
    // The second row's zero speaker cancels the product with `w` and leaves only `b`, so it needs
    // an expected output of its own.
    const Case cases[] = {
        {cfm("speaker"), cfm("prompt"), 6, "expected"},  // more prompt frames than mel frames
        {std::vector<float>(192, 0.0f), {}, 0, "expected_plain"},  // no reference: bias only, no cond
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        auto mel = flow_matching_onnx(est, w, b, mu, 4, c.speaker, c.prompt, c.prompt_frames, fixed);
        ASSERT_TRUE(mel) << mel.error().display();
        auto expected = cfm(c.expected);
        ASSERT_EQ(mel->size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) ASSERT_NEAR((*mel)[i], expected[i], 1e-4) << i;
    }

    // Unseeded noise: two runs differ.
    auto one = flow_matching_onnx(est, w, b, mu, 4, cfm("speaker"), {}, 0);
    auto two = flow_matching_onnx(est, w, b, mu, 4, cfm("speaker"), {}, 0);
    // Both runs must succeed before their results are dereferenced and compared.
    ASSERT_TRUE(one && two);
    EXPECT_NE(*one, *two);

    // The other arguments are the ones that worked above, so the null session is the only cause of
    // this failure.
    auto missing = flow_matching_onnx(nullptr, w, b, mu, 4, cfm("speaker"), {}, 0);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "Model inference failed: flow decoder not loaded");
    // Four mel frames of 80 channels need 320 values. The span passes the first 300 without
    // copying, and the count is refused rather than read past its end.
    auto short_mu = flow_matching_onnx(est, w, b, std::span(mu).first(300), 4, cfm("speaker"), {}, 0);
    ASSERT_FALSE(short_mu);
    EXPECT_EQ(short_mu.error().display(), "Model inference failed: cfm mu: 300 values, needs 320");
}

}  // namespace

namespace {

TEST(OnnxRun, AStopEndsARunningSession) {
    auto slow = load_onnx(fs::path(VX_ENGINE_FIXTURES) / "slow.onnx", OnnxGroup::Cpu).value();
    const std::vector<float> x(512 * 512, 1.0f);
    const OnnxInput inputs[] = {{"x", x, {512, 512}}};
    std::stop_source stop;
    // Declared after `stop`, so it is destroyed first: its destructor joins the thread while the
    // stop source still exists, even when an assertion returns early. The 50 ms delay lets the
    // session get under way, so the graph has to run longer than that.
    std::jthread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop.request_stop();
    });
    auto out = run_onnx(*slow, inputs, 1, stop.get_token());
    ASSERT_FALSE(out);
    // The step shows that the failure came from the run itself and not from another stage of the
    // call.
    EXPECT_EQ(out.error().step, OnnxFailure::Step::Run);
}

}  // namespace
