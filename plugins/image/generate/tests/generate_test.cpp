// The text-to-image steps: ids fitted to 256 and 77, the prompt encodings on
// the tiny models folder, the Redux weight rule and the join of the Redux
// tokens.
#include <gtest/gtest.h>

#include <filesystem>

#include "vx/image_generate/redux_join.h"
#include "vx/image_generate/text.h"
#include "vx/plugins/image/paths.h"

namespace {

namespace fs = std::filesystem;
using namespace vx::plugins::image;
using namespace vx::plugins::image::generate;

const fs::path kModels = fs::path(VX_TINY_MODELS) / "models";

// The result of create is dereferenced without a check, so these tests need a machine where a
// runner with two threads can be made.
std::unique_ptr<vx::tensor::Runner> runner() { return std::move(*vx::tensor::Runner::create({.n_threads = 2})); }

TEST(FitIds, CutsAndPads) {
    EXPECT_EQ(fit_ids({5, 6, 1}, 5), (std::vector<uint32_t>{5, 6, 1, 0, 0}));
    EXPECT_EQ(fit_ids({5, 6, 7, 1}, 3), (std::vector<uint32_t>{5, 6, 7}));  // the end token is lost
    EXPECT_EQ(fit_ids({}, 2), (std::vector<uint32_t>{0, 0}));
}

TEST(PromptEncodings, ShapesForEmptyAndLongPrompts) {
    auto r = runner();
    std::string long_prompt;
    // Eighty rounds of four words make 320 words, so both encoders have to cut the prompt.
    for (int i = 0; i < 80; ++i) long_prompt += "the quick brown fox ";  // over 256 and 77 tokens
    for (const std::string& prompt : {std::string(), long_prompt}) {
        auto t5 = encode_t5(kModels, prompt, *r, {});
        ASSERT_TRUE(t5) << t5.error().display();
        // The token axis stays 256 for the empty prompt and the long one alike, because the ids
        // are fitted first. The CLIP shape below has no token axis, as it is one pooled vector.
        EXPECT_EQ(t5->shape, (vx::tensor::Shape{1, 256, 64}));
        auto clip = encode_clip(kModels, prompt, *r, {});
        ASSERT_TRUE(clip) << clip.error().display();
        EXPECT_EQ(clip->shape, (vx::tensor::Shape{1, 64}));
    }
    std::stop_source stop;
    stop.request_stop();
    // The token is already stopped, yet the error names the forward step: opening and loading the
    // file do not end on a stop, running the graph does.
    auto fwd = encode_clip(kModels, "a", *r, stop.get_token());
    ASSERT_FALSE(fwd);
    EXPECT_EQ(fwd.error().display(), "Model inference failed: clip fwd: cancelled");
}

TEST(Redux, WeightRule) {
    struct Case {
        float weight, applied;
    };
    // 1.0005 lies within 0.001 of 1 and is not applied, 1.01 lies outside and is, and the last two
    // are held to the ends of the range.
    for (const Case c : {Case{1.0005f, 1.0f}, Case{1.01f, 1.01f}, Case{-1.0f, 0.0f}, Case{5.0f, 2.0f}}) {
        flux::HostTensor t{{1, 1, 2}, {1.0f, -2.0f}};
        EXPECT_EQ(weight_redux(t, c.weight), c.applied) << c.weight;
        // Exact comparison of floats works here because the expected side does the same single
        // multiplication.
        EXPECT_EQ(t.values, (std::vector<float>{c.applied * 1.0f, c.applied * -2.0f})) << c.weight;
    }
}

TEST(Redux, JoinGrowsTheTextSide) {
    flux::SamplingState s;
    // Text tokens are filled with 1 and Redux tokens with 2, so the values show which side a
    // position came from. The seam is at index 256 * 8 = 2048.
    s.txt = {{1, 256, 8}, std::vector<float>(256 * 8, 1.0f)};
    s.txt_ids = {{1, 256, 3}, std::vector<float>(256 * 3, 0.0f)};
    encoders::ReduxTokens redux{{{1, 729, 8}, std::vector<float>(729 * 8, 2.0f)},
                                {{1, 729, 3}, std::vector<float>(729 * 3, 0.0f)}};
    ASSERT_TRUE(join_redux(s, redux));
    EXPECT_EQ(s.txt.shape, (vx::tensor::Shape{1, 985, 8}));
    EXPECT_EQ(s.txt_ids.shape, (vx::tensor::Shape{1, 985, 3}));
    EXPECT_EQ(s.txt.values[256 * 8 - 1], 1.0f);
    EXPECT_EQ(s.txt.values[256 * 8], 2.0f);

    // Twice the tokens at half the width keeps the value count right (1458 * 4 = 729 * 8), so only
    // the width, 4 against 8, can refuse the join. The state already has 985 tokens from the first
    // join.
    redux.tokens.shape = {1, 729 * 2, 4};
    auto bad = join_redux(s, redux);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(),
              "Model inference failed: redux cat txt: cannot join tokens [1, 985, 8] and [1, 1458, 4]");
}

}  // namespace
