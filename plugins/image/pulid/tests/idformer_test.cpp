// The identity encoder and the cross-attention modules at small widths
// against the torch modules of make_pulid_fixtures.py: F32 and BF16 files,
// any context length, swapped identity halves, a zero output projection, and
// the texts of mis-shaped files and inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "vx/image_pulid/idformer.h"
#include "pulid_fixture.h"

namespace {

using namespace vx::plugins::image::pulid;
using namespace pulid_test;
using vx::tensor::Shape;
using vx::tensor::WeightFile;
using vx::tensor::WeightStore;

// The tests load modules from safetensors files under a name prefix, feed them stored inputs and
// compare the results with stored references. The encoder takes an identity vector and five hidden
// states and returns a fixed number of tokens; the cross-attention modules take such tokens as
// context for image features and are built into a graph that the test computes itself. Sizes must
// agree between configuration, file and inputs, and each mismatch has to come back as an error.
IdFormerConfig tiny_idformer() {
    return {.width = 64, .heads = 16, .dim_head = 4, .ff = 256, .queries = 32, .id_tokens = 5, .id_width = 64, .out = 32};
}
// The inner width is 16 × 2 = 32; query is the width of the image tokens and kv that of the
// identity tokens.
IdCrossConfig tiny_cross() { return {.query = 48, .kv = 32, .heads = 16, .dim_head = 2}; }

WeightStore store(const std::string& file, const std::string& prefix) {
    auto f = WeightFile::open(fixture(file));
    EXPECT_TRUE(f) << (f ? "" : f.error());
    // The prefix is given without its dot. Names inside the scope are relative, while errors still
    // show the full name, as in "elsewhere.latents".
    return WeightStore(*f).scope(prefix);
}

std::vector<HostTensor> hidden(int64_t n = 7) {
    std::vector<HostTensor> h;
    for (int i = 0; i < 5; ++i) {
        HostTensor t = npy("id_hidden" + std::to_string(i));
        // Values are stored token after token, so the first n × 64 of them are the first n tokens.
        // The references hold 7 tokens, so n must not exceed 7.
        if (n != 7) t = HostTensor{{1, n, 64}, std::vector<float>(t.values.begin(), t.values.begin() + n * 64)};
        h.push_back(t);
    }
    return h;
}

TEST(IdFormer, MatchesTorchAndDependsOnTheOrderOfItsInput) {
    auto f = IDFormer::load(store("pulid_f32.safetensors", "pulid_encoder"), tiny_idformer());
    ASSERT_TRUE(f) << f.error();
    auto r = runner();
    const HostTensor id = npy("id_vector");
    auto out = f->forward(*r, id, hidden());
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->shape, (Shape{1, 32, 32}));
    EXPECT_LT(rel_l2(out->values, npy("idformer_out").values), 1e-4);

    HostTensor swapped = id;
    // Rotating by 16 moves the first 16 of the 64 values behind the other 48, so the two parts of
    // the vector trade places and each value is kept.
    std::rotate(swapped.values.begin(), swapped.values.begin() + 16, swapped.values.end());
    auto sw = f->forward(*r, swapped, hidden());
    ASSERT_TRUE(sw);
    EXPECT_LT(rel_l2(sw->values, npy("idformer_swapped").values), 1e-4);
    // Without this, an encoder that ignored the order could pass if both references were alike.
    EXPECT_GT(rel_l2(sw->values, out->values), 1e-2);

    // 32 tokens whatever the context length.
    auto short_ctx = f->forward(*r, id, hidden(2));
    ASSERT_TRUE(short_ctx) << short_ctx.error();
    EXPECT_EQ(short_ctx->shape, (Shape{1, 32, 32}));

    // Widened from a BF16 file, the encoder still computes in F32.
    auto fb = IDFormer::load(store("pulid_bf16.safetensors", "pulid_encoder"), tiny_idformer());
    ASSERT_TRUE(fb) << fb.error();
    auto ob = fb->forward(*r, id, hidden());
    ASSERT_TRUE(ob);
    // The weights lost fraction bits when stored as BF16, which widening cannot restore, so the
    // result is only near the F32 one.
    EXPECT_LT(rel_l2(ob->values, out->values), 3e-2);
}

TEST(IdFormer, BadFilesAndInputsGiveTexts) {
    IdFormerConfig wide = tiny_idformer();
    // One more than the 64 in the file, so the first layer of the identity mapping must be
    // refused, not read at the wrong width.
    wide.id_width = 65;
    auto f = IDFormer::load(store("pulid_f32.safetensors", "pulid_encoder"), wide);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), "shape mismatch for pulid_encoder.id_embedding_mapping.0.weight, expected: [64, 65], got: [64, 64]");
    auto none = IDFormer::load(store("pulid_f32.safetensors", "elsewhere"), tiny_idformer());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "cannot find tensor elsewhere.latents");

    auto ok = IDFormer::load(store("pulid_f32.safetensors", "pulid_encoder"), tiny_idformer());
    ASSERT_TRUE(ok);
    auto r = runner();
    const HostTensor id = npy("id_vector");
    // The same 64 values under another shape: the count fits, so only a check of the shape itself
    // can refuse it.
    const HostTensor two_rows{{2, 32}, id.values};
    EXPECT_FALSE(ok->forward(*r, two_rows, hidden()));
    auto h = hidden();
    // One hidden state too few; the encoder needs all five.
    EXPECT_FALSE(ok->forward(*r, id, std::span(h).first(4)));
    // The fourth state is one value too narrow per token but consistent in itself, so each state
    // has to be checked, not just the first.
    h[3] = HostTensor{{1, 7, 63}, std::vector<float>(7 * 63)};
    EXPECT_FALSE(ok->forward(*r, id, h));
}

TEST(IdCrossAttention, MatchesTorchInF32AndBf16AndKeepsTheTokenCount) {
    // This is 64 to the power −1/4. Two such factors multiply to 1/8, the usual 1/√64 of
    // attention.
    EXPECT_FLOAT_EQ(attention_scale(64), 0.35355339f);
    auto ca = IdCrossAttention::load_all(store("pulid_f32.safetensors", "pulid_ca"), GGML_TYPE_F32, tiny_cross());
    ASSERT_TRUE(ca) << ca.error();
    ASSERT_EQ(ca->size(), 20u);
    // The same F32 file again: the type in which the modules hold their weights is chosen at
    // loading, not by the file.
    auto cb = IdCrossAttention::load_all(store("pulid_f32.safetensors", "pulid_ca"), GGML_TYPE_BF16, tiny_cross());
    ASSERT_TRUE(cb) << cb.error();
    const HostTensor id = npy("ca_id"), img = npy("ca_img");
    struct Case {
        const IdCrossAttention& m;
        const char* reference;
        double tolerance;
    };
    // BF16 weights get a far wider tolerance than F32 ones, 2e-2 against 1e-5. The cases hold
    // references into ca and cb, which outlive the loop.
    for (const Case& k : {Case{(*ca)[0], "ca_out", 1e-5}, Case{(*cb)[0], "ca_out_bf16", 2e-2}, Case{(*ca)[19], "", 0}}) {
        auto r = runner();
        vx::tensor::Graph g(r->graph_params());
        // ggml lists the innermost dimension first, so these are 3 identity tokens of width 32 and
        // 10 image tokens of width 48, the reverse of the Shape order below.
        const int64_t ne_id[] = {32, 3, 1}, ne_img[] = {48, 10, 1};
        auto idt = g.input_f32(ne_id, id.values);
        auto imgt = g.input_f32(ne_img, img.values);
        ASSERT_TRUE(idt && imgt);
        auto out = k.m.forward(g, *idt, *imgt);
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ((*out)->type, GGML_TYPE_F32);
        // The output has the shape of the image tokens, not of the context, so it can be added to
        // them.
        EXPECT_EQ(vx::tensor::shape_of(*out), (Shape{10, 48}));
        // Marked as an output before computing, so that its memory is not reused and can still be
        // read afterwards.
        g.output(*out);
        ASSERT_TRUE(r->compute(g, {}));
        auto values = vx::tensor::read_f32(*out);
        ASSERT_TRUE(values);
        if (*k.reference) {
            EXPECT_LT(rel_l2(*values, npy(k.reference).values), k.tolerance) << k.reference;
        } else {
            // Compared exactly: any nonzero value would mean that something bypasses the output
            // projection.
            for (float v : *values) ASSERT_EQ(v, 0.0f) << "a zero output projection gives zero";
        }
    }
    // A mis-shaped input is a text, not an abort.
    auto r = runner();
    vx::tensor::Graph g(r->graph_params());
    // A width of 40 fits neither the 48 of the image tokens nor the 32 of the identity tokens.
    const int64_t ne_bad[] = {40, 10, 1};
    auto bad = g.input_f32(ne_bad, std::vector<float>(400));
    ASSERT_TRUE(bad);
    EXPECT_FALSE((*ca)[0].forward(g, *bad, *bad));
}

}  // namespace
