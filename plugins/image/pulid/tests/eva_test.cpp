// The vision tower on tiny checkpoints against the torch model of
// make_pulid_fixtures.py: F32 and F16 files, 30 blocks, the hidden states,
// a missing table, a mis-shaped tensor, and the input normalisation.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "vx/image_pulid/eva.h"
#include "pulid_fixture.h"

namespace {

using namespace vx::plugins::image::pulid;
using namespace pulid_test;
using vx::tensor::Shape;

// Each test loads a tower from a checkpoint file with this small configuration and runs it on a
// stored input, then compares embedding and hidden states with stored references by relative L2
// distance. Weight reading and input preparation are also called on their own, so a fault in
// either shows apart from the network. The sizes are tied together: an image of 28 with patches of
// 14 gives 2 × 2 = 4 patches, and with the class token 5 tokens of width 64.
EvaConfig tiny_eva() { return {.width = 64, .heads = 16, .blocks = 24, .image = 28, .patch = 14, .embed = 48}; }

Result<EvaOutput> run(const std::string& file) {
    auto tower = EvaVisionTower::load(fixture(file), tiny_eva());
    // A load error is passed on unchanged, so the caller sees one result for loading and running.
    if (!tower) return std::unexpected(tower.error());
    return tower->forward(*runner(), npy("eva_x"));
}

TEST(EvaTower, MatchesTorchInF32AndF16AndIgnoresExtraBlocks) {
    struct Case {
        const char* file;
        const char* reference;
    };
    // The 30-block file shares the reference of the 24-block one: the configured count decides how
    // many blocks run, not the file.
    for (const Case& k : {Case{"eva_f32.pt", "eva_emb"}, Case{"eva_f16.pt", "eva_emb_f16"}, Case{"eva_30.pt", "eva_emb"}}) {
        auto out = run(k.file);
        ASSERT_TRUE(out) << k.file << ": " << out.error();
        EXPECT_EQ(out->embedding.shape, (Shape{1, 48}));
        EXPECT_LT(rel_l2(out->embedding.values, npy(k.reference).values), 2e-4) << k.file;
        ASSERT_EQ(out->hidden.size(), 5u);
    }
    auto out = run("eva_f32.pt");
    ASSERT_TRUE(out);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(out->hidden[i].shape, (Shape{1, 5, 64}));
        EXPECT_LT(rel_l2(out->hidden[i].values, npy("eva_hidden" + std::to_string(i)).values), 1e-4) << i;
    }
}

TEST(EvaTower, WeightsKeepOnlyVisualKeysInF32) {
    auto w = read_eva_weights(fixture("eva_f16.pt"));
    ASSERT_TRUE(w) << w.error();
    EXPECT_FALSE(w->get("visual"));
    EXPECT_FALSE(w->get("logit_scale"));
    auto cls = w->get("visual.cls_token");
    ASSERT_TRUE(cls);
    // The file holds half floats; they are widened while reading, before the tower sees them.
    EXPECT_EQ((*cls)->type, GGML_TYPE_F32);
    // 4 + 552 + 4 = 560 tensors, so one key lost or let through by the filter changes the count.
    EXPECT_EQ(w->size(), 4u + 24 * 23 + 4);
}

TEST(EvaTower, BadFilesAndInputsGiveTexts) {
    auto missing = EvaVisionTower::load(fixture("eva_missing_sin.pt"), tiny_eva());
    ASSERT_FALSE(missing);
    // Blocks count from zero, so 23 is the last of the 24: the table is required right up to the
    // end.
    EXPECT_EQ(missing.error(), "missing weight: visual.blocks.23.attn.rope.freqs_sin");

    EvaConfig wide = tiny_eva();
    // Only the head depends on this size, so the error must name the head, with the expected shape
    // first.
    wide.embed = 47;
    auto shaped = EvaVisionTower::load(fixture("eva_f32.pt"), wide);
    ASSERT_FALSE(shaped);
    EXPECT_EQ(shaped.error(), "shape mismatch for visual.head.weight, expected: [47, 64], got: [48, 64]");

    auto corrupt = EvaVisionTower::load(fixture("system.pt"), tiny_eva());
    ASSERT_FALSE(corrupt);
    EXPECT_EQ(corrupt.error(), "pickle read: global posix.system is not allowed");

    auto tower = EvaVisionTower::load(fixture("eva_f32.pt"), tiny_eva());
    ASSERT_TRUE(tower);
    auto r = runner();
    // The 588 values fit the stated shape, so the refusal comes from the image side of 14 where
    // the tower wants 28.
    EXPECT_FALSE(tower->forward(*r, HostTensor{{1, 3, 14, 14}, std::vector<float>(3 * 14 * 14)}));
}

TEST(EvaInput, NormalisesEachChannelOnItsOwn) {
    // Four interleaved pixels: black, white and two greys. The result is planar with 4 values per
    // channel, so the first grey pixel lies at 2, 4 + 2 and 8 + 2.
    vx::image_codecs::Rgb px{2, 2, {0, 0, 0, 255, 255, 255, 128, 128, 128, 128, 128, 128}};
    auto t = eva_input_tensor(px, 2);
    ASSERT_TRUE(t) << t.error();
    ASSERT_EQ(t->shape, (Shape{1, 3, 2, 2}));
    EXPECT_NEAR(t->values[0], -1.7923, 1e-4);  // red 0
    EXPECT_NEAR(t->values[1], 1.9303, 1e-4);   // red 255
    // A grey pixel lands on three different values.
    EXPECT_NE(t->values[2], t->values[4 + 2]);
    EXPECT_NE(t->values[4 + 2], t->values[8 + 2]);
    // Blue 128 works out as (0.50196 − 0.40821) / 0.27578, about 0.340.
    EXPECT_NEAR(t->values[8 + 2], (128 / 255.0 - 0.40821072) / 0.2757771, 1e-5);

    // A 4 × 4 picture needs 48 bytes and this one has 3.
    auto bad = eva_input_tensor(vx::image_codecs::Rgb{4, 4, {1, 2, 3}});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("eva input: ")) << bad.error();
}

}  // namespace
