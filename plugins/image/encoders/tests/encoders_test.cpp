// The text encoders against the torch references of make_encoder_fixtures.py:
// T5 at a padded and a short id list in F32 and F16, the CLIP hidden states
// and pooled vector, the autoencoder both ways, the reference-picture encoder
// with its diagnostic lines, and the texts of broken files and bad inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "vx/image_encoders/autoencoder.h"
#include "vx/image_encoders/clip.h"
#include "vx/image_encoders/encoders_messages.h"
#include "vx/image_encoders/redux.h"
#include "vx/image_encoders/t5.h"
#include "vx/tensor/testing/fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace vx::plugins::image::encoders;
namespace vt = vx::tensor::testing;

// Runs each encoder on small weight files and compares the output with stored arrays by relative
// L2 distance, since float rounding rules out exact equality. The helpers read the fixtures, build
// reduced configs whose shapes have to match those files, and create a two-thread runner. Each
// model test follows the same path: load, assert, encode or decode, then check shape before
// values. The failure tests compare most error texts in full, so a changed message format or
// tensor name shows up here.
fs::path fixtures() { return VX_ENCODER_FIXTURES; }

// Uses EXPECT because gtest's ASSERT macros cannot return from a function with a result. A missing
// file is recorded as a failure and the test goes on with an empty array.
vt::Npy npy(const std::string& name) {
    auto a = vt::read_npy(fixtures() / (name + ".npy"));
    EXPECT_TRUE(a) << (a ? "" : a.error());
    return a ? *a : vt::Npy{};
}

// The reader hands back floats, which hold whole numbers exactly up to 2^24, far above the ids
// used here.
std::vector<uint32_t> ids(const std::string& name) {
    std::vector<uint32_t> out;
    for (float v : npy(name).values) out.push_back(uint32_t(v));
    return out;
}

using vx::tensor::testing::rel_l2;

// A failure is recorded with its text and gives a null pointer.
std::shared_ptr<vx::tensor::WeightFile> open(const std::string& name) {
    auto f = vx::tensor::WeightFile::open(fixtures() / name);
    EXPECT_TRUE(f) << (f ? "" : f.error());
    return f ? *f : nullptr;
}

std::unique_ptr<vx::tensor::Runner> runner() {
    auto r = vx::tensor::Runner::create({.n_threads = 2});
    EXPECT_TRUE(r);
    return std::move(*r);
}

// Fields left out keep their defaults, among them the bucket counts. 4 heads × 16 equals the model
// width 64, so q, k, v and o are all square here.
T5Config tiny_t5() { return {.d_model = 64, .d_kv = 16, .d_ff = 96, .heads = 4}; }
ClipTextConfig tiny_clip() { return {.width = 64, .ff = 256, .heads = 4}; }

TEST(T5Encoder, MatchesTheReference) {
    struct Case {
        const char *file, *ids, *want;
        double tol;
    };
    // The padded list reaches distances past max_distance; the short one
    // stays within the exact buckets. Gated tanh-GELU bounds F32 at 3e-3.
    const Case cases[] = {{"t5_f32.safetensors", "t5_ids_long", "t5_out_long", 3e-3},
                          {"t5_f32.safetensors", "t5_ids_short", "t5_out_short", 3e-3},
                          {"t5_f16.safetensors", "t5_ids_long", "t5_out_long_f16", 1e-2}};
    // One runner serves all the cases, so the test also covers its reuse across encoders and graph
    // sizes.
    auto r = runner();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.ids);
        auto enc = T5Encoder::load(open(c.file), tiny_t5());
        ASSERT_TRUE(enc) << enc.error();
        const auto in = ids(c.ids);
        auto out = enc->encode(*r, in);
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(out->shape, (vx::tensor::Shape{1, int64_t(in.size()), 64}));
        // Half-precision weights get the wider bound of 1e-2, against a reference of their own.
        EXPECT_LT(rel_l2(out->values, npy(c.want).values), c.tol);
    }
}

// 32 buckets make halves of 16 with 8 exact distances each. A length of 300 reaches distance 299,
// well past 128, so both directions hit their caps: 15 for keys before the query, 16 + 15 = 31 for
// keys after it.
TEST(T5Encoder, BucketsSplitByDirectionAndSaturate) {
    const auto b = t5_position_buckets(300, 32, 128);
    auto at = [&](size_t q, size_t k) { return b[q * 300 + k]; };
    EXPECT_EQ(at(0, 0), 0);
    EXPECT_EQ(at(5, 4), 1);    // key one before: the lower half
    EXPECT_EQ(at(4, 5), 17);   // key one after: the upper half
    EXPECT_EQ(at(0, 7), 23);   // last exact distance
    EXPECT_EQ(at(0, 299), 31); // past max_distance: the last bucket of the half
    EXPECT_EQ(at(299, 0), 15);
}

TEST(ClipTextModel, MatchesTheReference) {
    auto m = ClipTextModel::load(open("clip_f32.safetensors"), tiny_clip());
    ASSERT_TRUE(m) << m.error();
    auto r = runner();
    auto out = m->encode(*r, ids("clip_ids"));
    ASSERT_TRUE(out) << out.error();
    // The hidden states keep one row for each of the 77 positions, while the pooled result is a
    // single vector.
    EXPECT_EQ(out->hidden.shape, (vx::tensor::Shape{1, 77, 64}));
    EXPECT_EQ(out->pooled.shape, (vx::tensor::Shape{1, 64}));
    EXPECT_LT(rel_l2(out->hidden.values, npy("clip_hidden").values), 3e-3);
    EXPECT_LT(rel_l2(out->pooled.values, npy("clip_pooled").values), 3e-3);
}

TEST(Encoders, BrokenFilesAndBadInputsGiveTexts) {
    // The expected [64, 64] is d_model by heads × d_kv. The error names block 5, so the blocks
    // before it passed their checks.
    auto bad_shape = T5Encoder::load(open("t5_bad_shape.safetensors"), tiny_t5());
    ASSERT_FALSE(bad_shape);
    EXPECT_EQ(bad_shape.error(),
              "shape mismatch for encoder.block.5.layer.0.SelfAttention.o.weight, expected: [64, 64], got: [65, 64]");
    // The absent tensor sits in layer 11, which shows that the loader checks the later layers too
    // and names the full path.
    auto missing = ClipTextModel::load(open("clip_missing.safetensors"), tiny_clip());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "cannot find tensor text_model.encoder.layers.11.mlp.fc2.bias");
    // 64 leaves a remainder of 4 over 5 heads. The file itself is good, so only the config can
    // cause the refusal.
    auto heads = ClipTextModel::load(open("clip_f32.safetensors"), {.width = 64, .ff = 256, .heads = 5});
    ASSERT_FALSE(heads);
    EXPECT_EQ(heads.error(), "width 64 is not a multiple of 5 heads");

    auto t5 = T5Encoder::load(open("t5_f32.safetensors"), tiny_t5());
    auto clip = ClipTextModel::load(open("clip_f32.safetensors"), tiny_clip());
    ASSERT_TRUE(t5 && clip);
    auto r = runner();
    EXPECT_EQ(t5->encode(*r, {}).error(), "no token ids");
    // One id more than the position table has rows.
    EXPECT_EQ(clip->encode(*r, std::vector<uint32_t>(78, 1)).error(), "78 token ids for 77 positions");
    // Ids count from 0, so a vocabulary of 32128 entries ends at 32127 and the second id is the
    // first one outside.
    const std::vector<uint32_t> outside{1, 32128};
    EXPECT_FALSE(t5->encode(*r, outside));  // the tensor layer's index check, not an abort
    std::stop_source stop;
    // Requested before the call, so the outcome does not depend on how fast the graph runs.
    stop.request_stop();
    EXPECT_EQ(t5->encode(*r, ids("t5_ids_short"), stop.get_token()).error(), "cancelled");
}

AutoEncoderConfig tiny_ae() { return {.base = 32}; }

HostTensor host(const std::string& name) {
    auto a = npy(name);
    return {a.shape, a.values};
}

TEST(AutoEncoder, MatchesTheReferenceBothWays) {
    auto ae = AutoEncoder::load(open("ae_f32.safetensors"), tiny_ae());
    ASSERT_TRUE(ae) << ae.error();
    auto r = runner();
    auto decoded = ae->decode(*r, host("ae_latents"));
    ASSERT_TRUE(decoded) << decoded.error();
    // The latents are 4 × 6 and the picture 32 × 48, a factor of 8 on each side, which the
    // encoding below reverses.
    EXPECT_EQ(decoded->shape, (vx::tensor::Shape{1, 3, 32, 48}));
    EXPECT_LT(rel_l2(decoded->values, npy("ae_decoded").values), 1e-4);
    auto encoded = ae->encode(*r, host("ae_picture"));
    ASSERT_TRUE(encoded) << encoded.error();
    EXPECT_EQ(encoded->shape, (vx::tensor::Shape{1, 16, 4, 6}));
    EXPECT_LT(rel_l2(encoded->values, npy("ae_encoded").values), 1e-4);

    // Convolutions in bands of one output row give the same maps (the
    // products' tiling, so their rounding, differs).
    AutoEncoderConfig rows = tiny_ae();
    rows.band_bytes = 1;
    auto banded = AutoEncoder::load(open("ae_f32.safetensors"), rows);
    ASSERT_TRUE(banded) << banded.error();
    auto decoded_rows = banded->decode(*r, host("ae_latents"));
    auto encoded_rows = banded->encode(*r, host("ae_picture"));
    ASSERT_TRUE(decoded_rows && encoded_rows);
    // Compared with the unbanded result instead of the reference, so the bound can be a hundred
    // times tighter and shows the effect of the banding alone.
    EXPECT_LT(rel_l2(decoded_rows->values, decoded->values), 1e-6);
    EXPECT_LT(rel_l2(encoded_rows->values, encoded->values), 1e-6);

    // A NaN from the weights or the latents is refused, not written as a picture.
    auto poisoned = host("ae_latents");
    // A single bad value is enough: the decoder has to notice it in the result, whatever the other
    // latents hold.
    poisoned.values[5] = std::nanf("");
    EXPECT_EQ(ae->decode(*r, poisoned).error(), msg::kPictureNotFinite);
    // 1 × 8 × 4 × 4 is 128, so the value count is right and only the channel count can be refused.
    EXPECT_EQ(ae->decode(*r, {{1, 8, 4, 4}, std::vector<float>(128)}).error(),
              "latents of shape [1, 8, 4, 4] is not [1, 16, height, width] with sides a multiple of 1");
    // Again the count fits the shape (3 × 30 × 32 = 2880); the height of 30 is no multiple of 8,
    // though the width of 32 is.
    EXPECT_EQ(ae->encode(*r, {{1, 3, 30, 32}, std::vector<float>(2880)}).error(),
              "picture of shape [1, 3, 30, 32] is not [1, 3, height, width] with sides a multiple of 8");
}

// A side of 28 gives a grid of 2 × 2 patches, hence the four tokens expected below.
ReduxConfig tiny_redux() {
    return {.siglip = {.width = 64, .ff = 96, .heads = 4, .image_size = 28}, .hidden = 192};
}

TEST(ReduxEncoder, MatchesTheReferenceAndWritesBothLines) {
    auto e = ReduxEncoder::load(open("siglip_f32.safetensors"), open("redux_f32.safetensors"), tiny_redux());
    ASSERT_TRUE(e) << e.error();
    auto r = runner();
    testing::internal::CaptureStderr();
    auto out = e->encode(*r, host("redux_picture"));
    // Fetched before the assertion, so a failed encoding cannot leave stderr captured for the
    // tests that follow.
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->tokens.shape, (vx::tensor::Shape{1, 4, 4096}));
    EXPECT_LT(rel_l2(out->tokens.values, npy("redux_emb").values), 3e-3);
    EXPECT_EQ(out->ids, (HostTensor{{1, 4, 3}, std::vector<float>(12, 0.0f)}));
    // Position 0 means that nothing else was written ahead of the tower's line.
    const auto first = err.find("[redux-diag] siglip_out: shape=[1, 4, 64] first_token mean=");
    // The leading newline proves that the second line starts on its own; the + 1 below steps over
    // it.
    const auto second = err.find("\n[redux-diag] redux_emb: shape=[1, 4, 4096] first_token mean=");
    EXPECT_EQ(first, 0u) << err;
    EXPECT_NE(second, std::string::npos) << err;
    // The line is formatted again from the returned tokens, so the printed statistics must belong
    // to exactly this result.
    EXPECT_EQ(err.find(*redux_diag_line("redux_emb", out->tokens)), second + 1);

    // 3 × 30 × 30 is 2700, so the shape alone is at fault.
    auto wrong = e->encode(*r, {{1, 3, 30, 30}, std::vector<float>(2700)});
    EXPECT_EQ(wrong.error(), "reference picture of shape [1, 3, 30, 30], expected [1, 3, 28, 28]");
    // The tower file is complete; the error comes from the projection, which is read after it.
    auto missing = ReduxEncoder::load(open("siglip_f32.safetensors"), open("redux_missing.safetensors"), tiny_redux());
    EXPECT_EQ(missing.error(), "cannot find tensor redux_down.bias");
}

TEST(ReduxEncoder, FirstTokenStats) {
    const float nan = std::nanf("");
    // The four nines belong to the second token. A maximum of 9 would mean that the statistics
    // read past the first.
    auto s = first_token_stats({{1, 2, 4}, {1, 2, 3, nan, 9, 9, 9, 9}});
    ASSERT_TRUE(s);  // the NaN spoils mean and std but not min and max
    EXPECT_TRUE(std::isnan(s->mean) && std::isnan(s->std));
    EXPECT_EQ(s->min, 1.0f);
    EXPECT_EQ(s->max, 3.0f);
    auto p = first_token_stats({{1, 1, 4}, {1, 2, 3, 4}});
    ASSERT_TRUE(p);
    EXPECT_DOUBLE_EQ(p->mean, 2.5);
    // The squares add up to 5 and are divided by 4; the sample form would divide by 3.
    EXPECT_DOUBLE_EQ(p->std, std::sqrt(1.25));  // population form
    EXPECT_EQ(*redux_diag_line("x", {{1, 1, 4}, {1, 2, 3, 4}}),
              "[redux-diag] x: shape=[1, 1, 4] first_token mean=2.5000 std=1.1180 min=1.0000 max=4.0000");
    // Four values would be enough, but the shape has two axes where three are required.
    EXPECT_FALSE(first_token_stats({{4, 1}, {1, 2, 3, 4}}));
    EXPECT_FALSE(redux_diag_line("x", {{1, 4}, {1, 2, 3, 4}}));
}

}  // namespace
