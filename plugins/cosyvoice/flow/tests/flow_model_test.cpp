// The flow encoder and the flow model on the fixture "flow.safetensors"
// against torch modules that share no code with them: token rows, the
// encoder's frames and mu, the speaker vector, and a whole guided solve with
// injected noise; the times of the solver; what loading and embedding refuse.
#include "vx/plugins/cosyvoice/cosyvoice_messages.h"
#include "vx/plugins/cosyvoice/flow_model.h"

#include <fmt/format.h>

#include "flow_fixture.h"
#include "vx/tensor/tensor_messages.h"

using namespace flow_fixture;
namespace vt = vx::tensor;

namespace {

// The encoder's 4 heads of 16 make up its width of 64. The shapes that the loading test expects,
// [4, 16] and [64, 64, 5], follow from these numbers, so change them together with the fixture.
const cv::FlowModelGeometry kModel{.encoder = {.width = 64, .heads = 4, .head_dim = 16, .ff = 128},
                                   .estimator = kEstimator};

// The ids arrive as floats, which hold whole numbers exactly up to 2^24, far above the largest id
// of 6560. The braces select the vector's iterator-range constructor, which converts each value.
std::vector<uint32_t> ids(const std::string& name) {
    const auto a = npy(name);
    return {a.values.begin(), a.values.end()};
}

// One model and one runner are loaded for the whole suite and shared by its tests, so a test must
// leave both as it found them.
class FlowModel : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto m = cv::load_flow_model(kDir / "flow.safetensors", kModel);
        ASSERT_TRUE(m) << m.error();
        model_ = new cv::FlowModel(std::move(*m));
        auto r = vt::Runner::create({.n_threads = 2});
        ASSERT_TRUE(r) << r.error();
        // The raw static pointer takes ownership from the unique_ptr; TearDownTestSuite deletes
        // it.
        runner_ = r->release();
    }
    // Deleting a null pointer does nothing, so this also works after a set-up that stopped
    // halfway.
    static void TearDownTestSuite() {
        delete model_;
        delete runner_;
    }
    static inline cv::FlowModel* model_ = nullptr;
    static inline vt::Runner* runner_ = nullptr;
};

// One token (mu of two frames, its look-ahead seeing three zero frames) and
// five; the same input gives the same output again.
TEST_F(FlowModel, EncoderAndMuMatchTorch) {
    for (const char* c : {"enc_t1", "enc_t5"}) {
        const auto token_ids = ids(std::string(c) + "_ids");
        auto rows = cv::embed_flow_tokens(*model_, *runner_, token_ids);
        ASSERT_TRUE(rows) << rows.error();
        auto frames = cv::flow_encoder_forward(model_->encoder, *runner_, *rows);
        ASSERT_TRUE(frames) << frames.error();
        expect_near(*frames, npy(std::string(c) + "_out"), 1e-4);
        // flow_encode starts again from the token rows, not from the frames above. If the frames
        // match and mu does not, the difference arises after the encoder.
        auto mu = cv::flow_encode(*model_, *runner_, *rows);
        ASSERT_TRUE(mu) << mu.error();
        // Each token becomes two frames, so five tokens give [1, 80, 10].
        EXPECT_EQ(mu->shape, (vt::Shape{1, 80, 2 * int64_t(token_ids.size())}));
        expect_near(*mu, npy(std::string(c) + "_mu"), 1e-4);
        // Compared exactly, not within a tolerance: a repeated run has to give the same bits.
        EXPECT_EQ(cv::flow_encode(*model_, *runner_, *rows)->values, mu->values);
    }
}

TEST_F(FlowModel, TokensOutsideTheVocabularyAndEmptyInputsAreRefused) {
    // The vocabulary has 6561 entries, so 6560 is the last valid id and 6561 the first refused.
    // That is why the id and the size in the expected message are the same number.
    EXPECT_TRUE(cv::embed_flow_tokens(*model_, *runner_, std::vector<uint32_t>{6560}));
    EXPECT_EQ(cv::embed_flow_tokens(*model_, *runner_, std::vector<uint32_t>{5, 6561}).error(),
              fmt::format(cv::msg::kFlowTokenRange, 6561, 6561));
    EXPECT_EQ(cv::embed_flow_tokens(*model_, *runner_, {}).error(), cv::msg::kFlowNoTokens);
    // The width of 64 is right and only the token count is zero, so it is the emptiness that gets
    // refused.
    const cv::HostTensor none{{1, 0, 64}, {}};
    EXPECT_EQ(cv::flow_encode(*model_, *runner_, none).error(), cv::msg::kEncoderNoTokens);
    EXPECT_EQ(cv::flow_encoder_forward(model_->encoder, *runner_, none).error(), cv::msg::kEncoderNoTokens);
}

TEST_F(FlowModel, SpeakerVectorIsTheProjectedUnitEmbedding) {
    auto v = cv::project_speaker(*model_, *runner_, npy("spk_in"));
    ASSERT_TRUE(v) << v.error();
    expect_near(*v, npy("spk_out"), 1e-5);
    auto zero = cv::project_speaker(*model_, *runner_, {{1, 192}, std::vector<float>(192, 0.0f)});
    ASSERT_TRUE(zero) << zero.error();
    // An exact comparison also catches NaN, which a plain division of zero by a zero norm would
    // produce.
    EXPECT_EQ(zero->values, npy("spk_bias").values) << "no epsilon: a zero embedding gives the bias";
}

TEST_F(FlowModel, GuidedSolveWithInjectedNoiseMatchesTorch) {
    const cv::HostTensor noise = npy("solve_noise");
    // The solver says how many values it wants and gets a fresh copy on each call, so both solves
    // below can use the same source. It refers to noise, which must outlive it.
    const cv::NoiseSource injected = [&](size_t n) {
        EXPECT_EQ(n, noise.values.size());
        return noise.values;
    };
    auto mel = cv::solve_flow_euler(*model_, *runner_, npy("enc_t5_mu"), npy("spk_out"), npy("solve_cond"), 10,
                                    injected);
    ASSERT_TRUE(mel) << mel.error();
    // Each of the ten steps starts from the result of the one before, so rounding differences add
    // up; the bound is ten times that of a single pass.
    expect_near(*mel, npy("solve_out"), 1e-3);

    std::stop_source stop;
    // The stop is requested before the call, so the outcome does not depend on timing.
    stop.request_stop();
    EXPECT_EQ(cv::solve_flow_euler(*model_, *runner_, npy("enc_t5_mu"), npy("spk_out"), npy("solve_cond"), 10,
                                   injected, stop.get_token())
                  .error(),
              vt::msg::kCancelled);
}

TEST(FlowTimes, TenStepsGrowTowardTheEnd) {
    // Ten steps need eleven times, both ends included. The pinned values are those of 1 - cos(pi/2
    // * i / 10): i = 1 gives 0.0123 and i = 9 gives 0.8436.
    const auto t = cv::flow_times(10);
    ASSERT_EQ(t.size(), 11u);
    EXPECT_EQ(t[0], 0.0);
    EXPECT_NEAR(t[9], 0.8436, 1e-4);
    EXPECT_NEAR(t[1] - t[0], 0.0123, 1e-4);
    EXPECT_NEAR(t[10] - t[9], 0.1564, 1e-4);
    EXPECT_NEAR(t[10], 1.0, 1e-15);
}

TEST(FlowEncoderParts, PositionRowsZeroAndOne) {
    // Two rows of 8 with sine and cosine alternating. Row 0 has only angles of 0, hence 0, 1, 0,
    // 1; row 1 begins at index 8 with sin(1) and cos(1).
    const auto table = cv::position_table(2, 8);
    EXPECT_EQ(std::vector<float>(table.begin(), table.begin() + 8), (std::vector<float>{0, 1, 0, 1, 0, 1, 0, 1}));
    EXPECT_EQ(table[8], 0.84147096f);
    EXPECT_EQ(table[9], 0.5403023f);
}

TEST(FlowLoad, WrongShapesAndMissingFilesFail) {
    struct Case {
        const char* file;
        std::string error;
    };
    // The swapped bias still has 4 * 16 = 64 values, so only a comparison axis by axis finds it.
    // It sits in block 2, which shows that blocks after the first are checked too.
    const Case cases[] = {
        {"flow_pos_bias_swapped.safetensors",
         "shape mismatch for encoder.encoders.2.self_attn.pos_bias_u, expected: [4, 16], got: [16, 4]"},
        {"flow_up_kernel.safetensors",
         "shape mismatch for encoder.up_layer.conv.weight, expected: [64, 64, 5], got: [64, 64, 3]"},
    };
    for (const auto& c : cases) {
        auto m = cv::load_flow_model(kDir / c.file, kModel);
        ASSERT_FALSE(m) << c.file;
        EXPECT_EQ(m.error(), c.error);
    }
    auto missing = cv::load_flow_model(kDir / "no_such_flow.safetensors", kModel);
    ASSERT_FALSE(missing);
    // The prefix is fixed text that says flow.safetensors whatever the file given is called.
    EXPECT_TRUE(missing.error().starts_with("load flow.safetensors: ")) << missing.error();
}

}  // namespace
