// The flow estimator on its fixture (12 middle stages of 4 transformers at
// width 32) against a torch U-net that shares no code with it; the padded
// convolution against direct sums; the time embedding's edges; a voice's
// weight set staged and swapped, and every way a voice file is refused
// leaving the set the estimator had.
#include "vx/plugins/cosyvoice/cosyvoice_messages.h"
#include "vx/plugins/cosyvoice/flow_estimator.h"

#include <fmt/format.h>

#include <fstream>

#include "flow_fixture.h"
#include "vx/tensor/tensor_messages.h"

using namespace flow_fixture;
namespace vt = vx::tensor;

namespace {

// GoogleTest builds a new fixture for each test, so every one loads its own estimator and runner.
// The test that swaps in a voice's weights therefore cannot change what the others compute.
class Estimator : public ::testing::Test {
protected:
    // A failed ASSERT returns from SetUp at once and GoogleTest then skips the test body, so run
    // never dereferences a null runner_.
    void SetUp() override {
        auto file = vt::WeightFile::open(kDir / "flow.safetensors");
        ASSERT_TRUE(file) << file.error();
        auto e = cv::load_flow_estimator(vt::WeightStore(*file).scope("decoder.estimator"), kEstimator);
        ASSERT_TRUE(e) << e.error();
        est_ = std::move(*e);
        auto r = vt::Runner::create({.n_threads = 2});
        ASSERT_TRUE(r) << r.error();
        runner_ = std::move(*r);
    }
    // A case is six .npy files with one prefix: "est_t7" reads est_t7_x, est_t7_mask and so on. If
    // a file cannot be read, npy records a test failure and passes on an empty tensor.
    vx::tensor::Result<cv::HostTensor> run(const std::string& c) {
        return cv::estimator_forward(est_, *runner_, npy(c + "_x"), npy(c + "_mask"), npy(c + "_mu"), npy(c + "_t"),
                                     npy(c + "_spks"), npy(c + "_cond"));
    }
    cv::FlowEstimator est_;
    std::unique_ptr<vt::Runner> runner_;
};

// T = 1 (each causal convolution sees two zero frames first) and T = 7 with
// frames 2 and 5 masked: those come out exactly 0, yet every frame attends
// to them, so the others match only if they took part. T = 70 fills one
// tile of 64 queries and part of a second.
TEST_F(Estimator, MatchesTorch) {
    for (const char* c : {"est_t1", "est_t7", "est_t70"}) {
        auto out = run(c);
        ASSERT_TRUE(out) << out.error();
        expect_near(*out, npy(std::string(c) + "_out"), 1e-4);
    }
    auto out = run("est_t7");
    // Each channel holds its 7 frames in a row, so channel 1 at frame 2 is value 1 * 7 + 2 = 9.
    // The comparison is exact because the 1e-4 tolerance above would let a small leak through the
    // mask pass.
    for (int64_t ch = 0; ch < 80; ++ch)
        for (int64_t f : {2, 5}) EXPECT_EQ(out->values[size_t(ch * 7 + f)], 0.0f);
}

TEST_F(Estimator, InputsOfOtherShapesAreRefused) {
    // A set of inputs that fit each other. Each check below replaces exactly one of them, so the
    // error can only be about that one.
    const cv::HostTensor x = npy("est_t7_x"), mask = npy("est_t7_mask"), mu = npy("est_t7_mu"), t = npy("est_t7_t"),
                         spks = npy("est_t7_spks"), cond = npy("est_t7_cond");
    // 80 * 6 = 480 values, so shape and count agree; what is wrong is only the 6 frames against
    // the 7 of x.
    const cv::HostTensor short_mu{{1, 80, 6}, std::vector<float>(480)};
    // The same 560 values without the batch axis: the count is right and only the rank is wrong.
    const cv::HostTensor flat_x{{80, 7}, x.values};
    EXPECT_EQ(cv::estimator_forward(est_, *runner_, x, mask, short_mu, t, spks, cond).error(),
              fmt::format(cv::msg::kEstimatorInput, "mu", "[1, 80, 6]", 480, "[1, 80, 7]"));
    EXPECT_EQ(cv::estimator_forward(est_, *runner_, flat_x, mask, mu, t, spks, cond).error(),
              fmt::format(cv::msg::kEstimatorInput, "x", "[80, 7]", 560, "[B, 80, T]"));
    EXPECT_EQ(cv::estimator_forward(est_, *runner_, x, mask, mu, t, {{1, 79}, std::vector<float>(79)}, cond).error(),
              fmt::format(cv::msg::kEstimatorInput, "spks", "[1, 79]", 79, "[1, 80]"));
}

TEST_F(Estimator, AVoiceSetSwapsInWholeOrNotAtAll) {
    // Kept for comparison: after each refused load the estimator must still hold this same set.
    const auto base = est_.weights;
    const auto vars = cv::estimator_named_vars(est_);
    // A tensor from the middle of the list, index 447 of 896, so a loader that replaced tensors as
    // it went could be caught with a half-changed set. The damaged voice files must have this same
    // tensor damaged, because the expected messages name it.
    const std::string victim = vars[vars.size() / 2 - 1].name;
    const vt::Shape victim_shape = vars[vars.size() / 2 - 1].shape;
    // The number of values in the tensor, used as the flattened shape the file is expected to
    // hold: [32, 64] would become [2048]. The tensor needs at least two axes for this, since a
    // one-axis shape flattens to itself and would not mismatch.
    int64_t victim_values = 1;
    for (int64_t d : victim_shape) victim_values *= d;
    const auto path = [](const char* f) { return (kDir / f).string(); };
    struct Case {
        const char* file;
        std::string error;
    };
    // The shape case keeps the number of values, so comparing counts alone would not refuse it. Of
    // the two dtype cases one is a float type, so being floating point is not enough either.
    const Case refused[] = {
        {"voice_missing.safetensors", fmt::format(cv::msg::kVoiceMissing, victim, path("voice_missing.safetensors"))},
        {"voice_shape.safetensors",
         fmt::format(vt::msg::kShapeMismatch, victim, vt::shape_text(victim_shape),
                     vt::shape_text(vt::Shape{victim_values}))},
        {"voice_f16.safetensors", fmt::format(cv::msg::kVoiceDtype, victim, path("voice_f16.safetensors"), "F16")},
        {"voice_i32.safetensors", fmt::format(cv::msg::kVoiceDtype, victim, path("voice_i32.safetensors"), "I32")},
    };
    for (const auto& c : refused) {
        auto r = cv::load_estimator_weights(est_, kDir / c.file);
        ASSERT_FALSE(r) << c.file;
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(est_.weights, base) << c.file;
    }
    // These fail before any tensor can be looked up: one file exists but does not parse, the other
    // cannot be read.
    for (const char* f : {"voice_garbage.safetensors", "no_such_voice.safetensors"}) {
        auto r = cv::load_estimator_weights(est_, kDir / f);
        ASSERT_FALSE(r);
        // The first letter tells the two cases apart, "voice_garbage" giving "parse" and
        // "no_such_voice" giving "read". Only the start of the message is pinned; the detail after
        // the path is left open.
        EXPECT_TRUE(r.error().starts_with(fmt::format("{} {}: ", f[0] == 'v' ? "parse" : "read", path(f)))) << r.error();
        EXPECT_EQ(est_.weights, base);
    }

    ASSERT_TRUE(cv::load_estimator_weights(est_, kDir / "flow_decoder.safetensors"));
    // This shows only that the set was exchanged; the run that follows shows that the forward pass
    // really computes with the new weights.
    EXPECT_NE(est_.weights, base);
    auto voiced = run("est_t7");
    ASSERT_TRUE(voiced) << voiced.error();
    expect_near(*voiced, npy("est_t7_voice_out"), 1e-4);

    // Matching the first reference again shows that loading the voice did not write over the base
    // tensors.
    cv::restore_base_estimator_weights(est_);
    auto again = run("est_t7");
    ASSERT_TRUE(again);
    expect_near(*again, npy("est_t7_out"), 1e-4);
}

// The voice file's names in its order; the list does not depend on widths.
TEST(EstimatorVars, NamedInTheVoiceFilesOrder) {
    // If the names file cannot be opened, the list stays empty and the size comparison below
    // fails.
    std::ifstream in(kDir / "estimator_names.txt");
    std::vector<std::string> want;
    for (std::string line; std::getline(in, line);) want.push_back(line);
    // No weight file is read here: one default-made set fills both weight slots, and the names and
    // shapes are listed from that and the default geometry.
    const auto w = std::make_shared<cv::EstimatorWeights>();
    const auto vars = cv::estimator_named_vars({cv::EstimatorGeometry{}, w, w});
    ASSERT_EQ(vars.size(), 896u);
    ASSERT_EQ(vars.size(), want.size());
    for (size_t i = 0; i < vars.size(); ++i) EXPECT_EQ(vars[i].name, want[i]) << i;
    EXPECT_EQ(vars[0].shape, (vt::Shape{1024, 320}));
    EXPECT_EQ(vars.back().shape, (vt::Shape{80}));
}

TEST(EstimatorLoad, AMissingTimeBiasFailsAfterEverythingElse) {
    auto file = vt::WeightFile::open(kDir / "est_no_time_bias.safetensors");
    ASSERT_TRUE(file) << file.error();
    auto e = cv::load_flow_estimator(vt::WeightStore(*file).scope("decoder.estimator"), kEstimator);
    ASSERT_FALSE(e);
    // The message gives the full name with the scope in front, although the loader is handed a
    // store already scoped to decoder.estimator.
    EXPECT_EQ(e.error(), "cannot find tensor decoder.estimator.time_mlp.linear_2.bias");
}

TEST(EstimatorParts, TimeEmbeddingAtZeroAndBytesAsFloats) {
    // At time 0 every angle is 0, so each sine is 0 and each cosine 1 whatever the frequencies
    // are. The 320 values are 160 sines followed by 160 cosines, not alternating pairs as in
    // position_table.
    const auto e = cv::timestep_embedding(0.0f, 320);
    ASSERT_EQ(e.size(), 320u);
    EXPECT_EQ(std::vector<float>(e.begin(), e.begin() + 160), std::vector<float>(160, 0.0f));
    EXPECT_EQ(std::vector<float>(e.begin() + 160, e.end()), std::vector<float>(160, 1.0f));

    const float values[2] = {1.5f, -2.25f};
    // Ten bytes are two whole floats and two left over; the incomplete tail must be dropped. Three
    // bytes hold no whole float, so the result is empty.
    std::vector<std::byte> bytes(10);
    std::memcpy(bytes.data(), values, 8);
    EXPECT_EQ(cv::decode_f32_le(bytes), (std::vector<float>{1.5f, -2.25f}));
    EXPECT_TRUE(cv::decode_f32_le(std::span(bytes).first(3)).empty());
}

// Against the direct sum y[o][t] = b[o] + sum_c,k w[o][c][k] x[c][t + k - left].
TEST(EstimatorParts, PaddedConvolutionEqualsTheDirectSum) {
    struct Case {
        int64_t k;
        int left, right;
        int64_t rows;
        bool frames_out;  // [out, T', B] instead of [T', out, B]
    };
    // O = 9 output channels: the frame layout's product has the kernel's
    // rows against T' * B columns, the channel layout's the columns against them
    const int64_t C = 3, O = 9, T = 5;
    // Only the first case shortens the output, from 5 frames to 3. In the others left + right
    // equals k - 1, which keeps all 5.
    for (const Case c : {Case{3, 0, 0, 1, false}, Case{3, 2, 0, 1, false}, Case{4, 0, 3, 1, false},
                         Case{1, 0, 0, 1, false}, Case{5, 4, 0, 1, false}, Case{3, 2, 0, 2, false},
                         Case{3, 2, 0, 1, true}, Case{3, 2, 0, 2, true}, Case{1, 0, 0, 2, true}}) {
        SCOPED_TRACE(::testing::Message() << c.k << " " << c.left << " " << c.right << " rows " << c.rows
                                          << (c.frames_out ? " in frame layout" : ""));
        const auto x = vt::testing::ramp_values(size_t(C * T * c.rows), 1);
        const auto w = vt::testing::ramp_values(size_t(O * C * c.k), 2);
        const auto b = vt::testing::ramp_values(size_t(O), 3);
        vt::Graph g;
        // Sizes are given innermost axis first, so x[row][channel][frame] is {T, C, rows} and the
        // flat index below is (r * C + ch) * T + src.
        const int64_t ne_x[3] = {T, C, c.rows}, ne_w[3] = {c.k, C, O}, ne_b[1] = {O};
        auto xt = g.input_f32(ne_x, x);
        auto wt = g.input_f32(ne_w, w);
        auto bt = g.input_f32(ne_b, b);
        auto y = cv::conv1d_padded(g, *xt, *wt, *bt, c.left, c.right, c.frames_out);
        ASSERT_TRUE(y) << y.error();
        // With T = 5, left = 2 and k = 3 this is 5 + 2 + 0 - 3 + 1 = 5; without padding it is 3.
        const int64_t out_t = T + c.left + c.right - c.k + 1;
        const std::vector<int64_t> ne{(*y)->ne[0], (*y)->ne[1], (*y)->ne[2]};
        ASSERT_EQ(ne, c.frames_out ? (std::vector<int64_t>{O, out_t, c.rows}) : (std::vector<int64_t>{out_t, O, c.rows}));
        g.output(*y);
        auto runner = vt::Runner::create();
        ASSERT_TRUE((*runner)->compute(g, {}));
        const auto got = *vt::read_f32(*y);
        for (int64_t r = 0; r < c.rows; ++r)
            for (int64_t o = 0; o < O; ++o)
                for (int64_t t = 0; t < out_t; ++t) {
                    // Summed in double, so that the reference's own rounding stays far below the
                    // 1e-5 tolerance.
                    double want = b[size_t(o)];
                    for (int64_t ch = 0; ch < C; ++ch)
                        for (int64_t k = 0; k < c.k; ++k) {
                            // With left = 2, the first output frame has src = -2, -1 and 0 for a
                            // kernel of 3. The two negative ones fall in the padding, and skipping
                            // them is the same as adding zeros.
                            const int64_t src = t + k - c.left;
                            if (src >= 0 && src < T)
                                want += double(w[size_t((o * C + ch) * c.k + k)]) * x[size_t((r * C + ch) * T + src)];
                        }
                    // For row 1, channel 3, frame 2 with 5 output frames, the frame layout gives
                    // (1 * 5 + 2) * 9 + 3 = 66 and the channel layout (1 * 9 + 3) * 5 + 2 = 62.
                    const int64_t at = c.frames_out ? (r * out_t + t) * O + o : (r * O + o) * out_t + t;
                    EXPECT_NEAR(got[size_t(at)], want, 1e-5) << "row " << r << " channel " << o << " frame " << t;
                }
    }
    // A kernel longer than the padded input is refused, not built.
    vt::Graph g;
    // Two frames and one of padding make 3, shorter than the kernel of 4: the output length would
    // be 2 + 1 + 0 - 4 + 1 = 0.
    const int64_t ne_x[2] = {2, 3}, ne_w[3] = {4, 3, 2};
    auto xt = g.input_f32(ne_x, std::vector<float>(6));
    auto wt = g.input_f32(ne_w, std::vector<float>(24));
    EXPECT_FALSE(cv::conv1d_padded(g, *xt, *wt, nullptr, 1, 0));
}

}  // namespace
