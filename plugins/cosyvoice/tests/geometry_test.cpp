// The models' geometry read from the tensor shapes: the tiny language and flow
// models as the engine finds them with default settings, and each shape that
// does not fit named in the failure.
#include "vx/plugins/cosyvoice/geometry.h"

#include <gtest/gtest.h>

#include <array>

#include "vx/plugins/cosyvoice.h"
#include "engine_fixtures.h"
#include "vx/testing/test_home.h"

namespace fs = std::filesystem;
namespace cv = vx::plugins::cosyvoice;

namespace {


// A failed open is reported with its path at this helper. The caller gets shared ownership, so a
// temporary such as `*open(...)` in a call keeps the file alive until that full expression ends.
std::shared_ptr<vx::tensor::WeightFile> open(const fs::path& path) {
    auto file = vx::tensor::WeightFile::open(path);
    EXPECT_TRUE(file) << path;
    return *file;
}

TEST(Geometry, TheTinyModelsLoadWithDefaultSettings) {
    // The one-layer Qwen2 at the real width but with a 32-wide MLP.
    vx::testing::TestHome home;
    const fs::path dir = home.root() / "cosyvoice";
    // The target does not exist yet, so the recursive copy creates it and puts the contents of
    // `pipeline` directly inside, not in a subfolder of that name.
    fs::copy(kFixtures / "pipeline", dir, fs::copy_options::recursive);
    auto engine = vx::plugins::cosyvoice_plugin_new({dir, home.data_home() / "output"});
    ASSERT_TRUE(engine->initialize());
    auto model = engine->models().qwen2_model;
    ASSERT_TRUE(model);
    const cv::Qwen2Config& c = model->config;
    // The sizes must agree with each other: 896 is 14 query heads of width 64, and the 2 key/value
    // heads divide those 14 evenly.
    EXPECT_EQ(c.hidden_size, 896u);
    EXPECT_EQ(c.intermediate_size, 32u);
    EXPECT_EQ(c.num_hidden_layers, 1u);
    EXPECT_EQ(c.num_attention_heads, 14u);
    EXPECT_EQ(c.num_key_value_heads, 2u);
    EXPECT_EQ(c.head_dim, 64u);
    // Theta leaves no trace in a tensor's shape, so this value has to come from the default
    // settings.
    EXPECT_EQ(c.rope_theta, 1e6);

    // The flow model: every width and count from the file; only the
    // estimator's head width (its projections hold heads x width) is a setting.
    cv::FlowModelGeometry base;
    // A projection's rows give only the product of heads and head width. With 16 set here, the
    // estimator's 32 rows split into the 2 heads expected below.
    base.estimator.head_dim = 16;
    auto flow = cv::flow_geometry(*open(kFlow / "flow.safetensors"), base);
    ASSERT_TRUE(flow) << flow.error();
    const cv::EncoderGeometry& e = flow->encoder;
    // Comparing arrays checks all six numbers at once. The extra parentheses keep the macro from
    // splitting its arguments at the commas inside the braces.
    EXPECT_EQ((std::array{e.width, e.heads, e.head_dim, e.ff, e.blocks, e.up_blocks}),
              (std::array<int64_t, 6>{64, 4, 16, 128, 6, 4}));
    const cv::EstimatorGeometry& s = flow->estimator;
    EXPECT_EQ((std::array{s.mel, s.hidden, s.heads, s.head_dim, s.mid_blocks, s.time_dim}),
              (std::array<int64_t, 6>{80, 32, 2, 16, 12, 64}));
    EXPECT_EQ(flow->vocabulary, 6561);
    EXPECT_EQ(flow->speaker, 192);
    // Loading with the derived geometry checks it against the real tensors, beyond the few fields
    // compared above.
    auto loaded = cv::load_flow_model(kFlow / "flow.safetensors", *flow);
    EXPECT_TRUE(loaded) << loaded.error();
}

TEST(Geometry, ShapesThatDoNotFitAreNamed) {
    const fs::path g = kFixtures / "geometry";
    struct Case {
        fs::path file;
        bool flow;
        std::string error;
    };
    // Each row breaks one rule: 96 rows are one and a half heads of 64, 128 rows give 2 key/value
    // heads that cannot divide 3 query heads, and 3 heads of 8 make 24 where the encoder is 16
    // wide. The language model file given to the flow reader fails on the first tensor it lacks.
    const std::vector<Case> cases = {
        {kFixtures / "full" / "llm.safetensors", false,
         "tensor 'model.norm.weight' not in the file: its shape gives the model's geometry"},
        {g / "qwen2_heads.safetensors", false,
         "tensor 'model.layers.0.self_attn.q_proj.weight' has shape [96, 128]: its rows are not whole heads of "
         "width 64"},
        {g / "qwen2_kv.safetensors", false,
         "tensor 'model.layers.0.self_attn.k_proj.weight' has shape [128, 128]: its rows are not whole heads of "
         "width 64 dividing the 3 query heads"},
        {g / "qwen2_inputs.safetensors", false,
         "tensor 'model.layers.0.self_attn.q_proj.weight' has shape [128, 64]: its inputs are not the hidden "
         "width 128"},
        {g / "flow_split.safetensors", true,
         "tensor 'encoder.encoders.0.self_attn.pos_bias_u' has shape [3, 8]: heads times head width is not the "
         "encoder width 16"},
        {g / "flow_mel.safetensors", true,
         "tensor 'spk_embed_affine_layer.weight' has shape [81, 4]: its rows are not the estimator's 80 mel "
         "channels"},
        {g / "flow_heads.safetensors", true,
         "tensor 'decoder.estimator.down_blocks.0.1.0.attn1.to_q.weight' has shape [24, 8]: its rows are not "
         "whole heads of width 16"},
        {g / "qwen2_heads.safetensors", true,
         "tensor 'input_embedding.weight' not in the file: its shape gives the model's geometry"},
        {g / "flow_blocks.safetensors", true,
         "tensor 'encoder.up_encoders.0.norm_mha.weight' not in the file: its shape gives the model's geometry"},
    };
    cv::FlowModelGeometry base;
    // The flow rows depend on this width: 24 rows are refused because they are one and a half
    // heads of 16, and the message quotes the number.
    base.estimator.head_dim = 16;
    for (const Case& c : cases) {
        auto file = open(c.file);
        std::string error = c.flow ? cv::flow_geometry(*file, base).error() : cv::qwen2_geometry(*file).error();
        // The whole message is compared, so rewording an error or changing which check runs first
        // shows up here.
        EXPECT_EQ(error, c.error) << c.file;
    }
}

}  // namespace
