// The FLUX transformer on the tiny fixture model: one call against the torch
// reference over dense, BF16 and GGUF weights; the same graph result from
// the same values whatever the source and with zero-adapter LoRA layers; the
// identity hook points; guidance without guidance_in; the texts of bad files
// and bad calls, raised before any block. Then the LoRA layer alone.
#include "flux_fixture.h"

#include <fmt/format.h>

#include "vx/image_flux/flux_messages.h"
#include "vx/image_flux/model.h"
#include "vx/image_flux/sampling.h"

using namespace flux_test;
using namespace vx::plugins::image::flux;
using vx::tensor::Graph;
using vx::tensor::WeightStore;

namespace {

// The GGUF copies are shared by the whole suite through the static home_, while the runner and the
// inputs are made anew for each test. Tests may therefore change copies of in_ freely but must not
// alter the files.
class FluxModelTest : public ::testing::Test {
protected:
    // Clearing the pointer matters when the suite runs again in one process: gguf then makes a new
    // home instead of using a deleted one.
    static void TearDownTestSuite() {
        delete home_;
        home_ = nullptr;
    }
    // The GGUF copies, each written at its first use in this process.
    static fs::path gguf(const std::string& kind) {
        if (!home_) home_ = new vx::testing::TestHome();
        const fs::path p = home_->root() / (kind + ".gguf");
        // The file itself is the cache marker, so a second test asking for the same kind skips the
        // conversion.
        if (fs::exists(p)) return p;
        if (kind == "f32") return write_gguf(home_->root(), "f32.gguf", [](const std::string&, int64_t) { return GGML_TYPE_F32; });
        // The last argument leaves out guidance_in, which LoadFailsOnTheFirstBadTensor depends on
        // for its missing-tensor case.
        if (kind == "q8") return write_gguf(home_->root(), "q8.gguf", [](const std::string&, int64_t) { return GGML_TYPE_Q8_0; }, false);
        // Kinds other than f32 and q8 end here and are written as mixed.gguf, so the path tested
        // above matches the written file for "mixed" alone.
        return write_gguf(home_->root(), "mixed.gguf", [](const std::string& n, int64_t in) {
            if (n.starts_with("img_in") || n.starts_with("final_layer.linear")) return GGML_TYPE_F16;
            // Q6_K packs 256 values to a block, so a row has to be a multiple of that. An input
            // width of 128, as in img_mlp.0, falls back to Q8_0 with its blocks of 32.
            return in % 256 == 0 ? GGML_TYPE_Q6_K : GGML_TYPE_Q8_0;
        }, false);
    }

    static FluxModel load(const fs::path& file, const FluxConfig& c = tiny_config(),
                          vx::tensor::Generator* adapters = nullptr) {
        auto m = FluxModel::load(c, WeightStore(open(file)), adapters);
        EXPECT_TRUE(m) << (m ? "" : m.error());
        return std::move(*m);
    }
    // A failed call is reported and yields an empty tensor, so the caller's comparison goes on
    // without dereferencing an error. The default arguments give a plain call with neither
    // guidance nor identity.
    HostTensor call(const FluxModel& m, std::span<const float> guidance = {}, const Identity* id = nullptr) {
        auto out = m.forward(*runner_, ModelInputs{in_.img, in_.img_ids, in_.txt, in_.txt_ids, in_.t, in_.y, guidance, id});
        EXPECT_TRUE(out) << (out ? "" : out.error());
        return out ? *out : HostTensor{};
    }

    static inline vx::testing::TestHome* home_ = nullptr;
    std::unique_ptr<vx::tensor::Runner> runner_ = runner();
    Inputs in_;
    const fs::path f32_ = fixtures() / "flux_f32.safetensors";
    const fs::path bf16_ = fixtures() / "flux_bf16.safetensors";
};

TEST_F(FluxModelTest, OneCallMatchesTheTorchReference) {
    // Declared outside the loop because call receives a span, which does not own the values it
    // points at.
    const std::vector<float> four{4.0f};
    // BF16 is measured against a torch run of its own, while the quantized files are held to the
    // F32 output with ten times the F32 tolerance. The guided rows need weights that contain
    // guidance_in, hence the F32 files.
    struct Case {
        const char* name;
        fs::path file;
        bool guidance;
        const char* ref;
        double tol;
    } cases[] = {
        {"F32 safetensors", f32_, false, "out_f32", 3e-3},
        {"BF16 safetensors", bf16_, false, "out_bf16", 1e-2},
        {"Q8_0 GGUF", gguf("q8"), false, "out_f32", 3e-2},
        {"Q6_K/Q8_0/F16 GGUF", gguf("mixed"), false, "out_f32", 3e-2},
        {"F32 safetensors, guidance 4", f32_, true, "out_guided", 3e-3},
        {"F32 GGUF, guidance 4", gguf("f32"), true, "out_guided", 3e-3},
    };
    for (const auto& c : cases) {
        // The model is loaded per case because the guidance flag belongs to the config: it decides
        // whether the guidance_in tensors are looked up at all.
        const FluxModel m = load(c.file, tiny_config(c.guidance));
        const HostTensor got = call(m, c.guidance ? std::span<const float>(four) : std::span<const float>());
        const HostTensor want = npy(c.ref);
        EXPECT_EQ(got.shape, want.shape) << c.name;
        const double err = rel_l2(got.values, want.values);
        EXPECT_LE(err, c.tol) << c.name;
        std::printf("%s: relative L2 %.2e\n", c.name, err);
    }
}

TEST_F(FluxModelTest, SameValuesGiveTheSameGraphResult) {
    // With a generator the load creates LoRA layers. Their up-projection starts at zero, so they
    // add zero to each product and the comparison below can ask for equal bits instead of a
    // tolerance.
    vx::tensor::Generator gen(7);
    const HostTensor plain = call(load(f32_));
    EXPECT_EQ(call(load(f32_, tiny_config(), &gen)).values, plain.values) << "zero adapters change the output";
    EXPECT_EQ(call(load(gguf("f32"))).values, plain.values) << "GGUF and safetensors differ";
    // A guidance vector without guidance_in changes nothing.
    const std::vector<float> four{4.0f};
    // The default tiny_config has guidance_embed false, so the model has no layer that could take
    // in the 4.
    EXPECT_EQ(call(load(f32_), four).values, plain.values);
}

TEST_F(FluxModelTest, AttentionInQueryBlocksGivesTheSameTokens) {
    // 2,048 tokens: attention (2.1 GFLOP) outweighs each product of the block,
    // so a limit of 0.6 GFLOP per node splits the queries alone.
    const auto file = open(f32_);  // the block's tensors live in it
    // One block is enough here: it is loaded alone from its name prefix and handed to single_block
    // by hand, without the rest of the weights.
    auto b = FluxModel::load_single(tiny_config(), WeightStore(file).scope("single_blocks.0"), nullptr);
    ASSERT_TRUE(b) << b.error();
    // Built from the config alone; the weights used by the call come from b.
    const FluxModel m(tiny_config());
    const int64_t L = 2048;
    // The grid has to cover the sequence: 32 rows × 64 columns give the 2,048 positions of L.
    const HostTensor ids = vx::plugins::image::flux::image_ids(1, 32, 64);
    auto run = [&](double node_seconds, int& attention_nodes) {
        vx::tensor::GraphParams p = runner_->graph_params();
        // The limit scales with the time: if 0.02 s stands for 0.6 GFLOP, then 1.0 s allows 30,
        // far above the 2.1 of the attention, which stays whole. At 0.02 s it needs 2.1 / 0.6 =
        // 3.5, so 4 nodes.
        p.node_seconds = node_seconds;
        Graph g(p);
        // ggml lists the innermost dimension first: 128 features, then L tokens, then a batch of
        // 1.
        auto x = g.input_f32(std::vector<int64_t>{128, L, 1}, vx::tensor::testing::ramp_values(128 * L, 4));
        auto vec = g.input_f32(std::vector<int64_t>{128, 1}, vx::tensor::testing::ramp_values(128, 5));
        auto pe = FluxModel::rotary_tables(g, tiny_config(), ids);
        auto out = m.single_block(g, *b, *x, *vec, *pe);
        EXPECT_TRUE(out) << out.error();
        attention_nodes = 0;
        // Walks the tensors created in the graph's context and counts the attention nodes, so the
        // test sees how the block was built and not just what it computes.
        for (ggml_tensor* t = ggml_get_first_tensor(g.ctx()); t; t = ggml_get_next_tensor(g.ctx(), t))
            attention_nodes += vx::tensor::is_attention(t);
        g.output(*out);
        EXPECT_TRUE(runner_->compute(g, {}));
        return *vx::tensor::read_f32(*out);
    };
    int whole = 0, split = 0;
    const auto one = run(1.0, whole), blocks = run(0.02, split);
    EXPECT_EQ(whole, 1);
    EXPECT_EQ(split, 4);
    // Equal bits are expected because a query's attention row depends on that query and on all
    // keys and values, not on the other queries; splitting the queries leaves each row's inputs
    // unchanged.
    EXPECT_EQ(blocks, one);
}

TEST_F(FluxModelTest, IdsOtherThanWholeNumbersSharedByTheBatchTakeTheTables) {
    // The second item's ids shifted by half a row: both items go through the
    // cos/sin tables, and the first still matches the reference.
    const FluxModel m = load(f32_);
    // These are copies, so the shared inputs keep their batch of one. The single timestep in in_.t
    // is passed unchanged and serves both items.
    HostTensor img = in_.img, ids = in_.img_ids, txt = in_.txt, txt_ids = in_.txt_ids, y = in_.y;
    for (HostTensor* t : {&img, &ids, &txt, &txt_ids, &y}) {
        t->shape[0] = 2;
        t->values.insert(t->values.end(), t->values.begin(), t->values.end());
    }
    // An id has three entries, and half the size is where the second item starts. Adding 1 lands
    // on its row entry, and steps of 3 stay on rows: with 24 tokens per item there are 144 values
    // and the first one changed is number 73.
    for (size_t i = ids.values.size() / 2 + 1; i < ids.values.size(); i += 3) ids.values[i] += 0.5f;
    auto out = m.forward(*runner_, ModelInputs{img, ids, txt, txt_ids, in_.t, y});
    ASSERT_TRUE(out) << out.error();
    const HostTensor want = npy("out_f32");
    // The batch is outermost, so the first item is the leading 24 × 64 = 1,536 values, exactly the
    // size of the reference.
    const std::vector<float> first(out->values.begin(), out->values.begin() + std::ptrdiff_t(want.values.size()));
    EXPECT_LE(rel_l2(first, want.values), 3e-3);
    const std::vector<float> second(out->values.begin() + std::ptrdiff_t(want.values.size()), out->values.end());
    // A lower bound, not a tolerance: it fails if the second item were computed with the ids of
    // the first.
    EXPECT_GT(rel_l2(second, want.values), 1e-3) << "the shifted ids change the second item";
}

TEST_F(FluxModelTest, BatchOfTwoWithOneTimestep) {
    const FluxModel m = load(f32_);
    // Only the images differ between the two items; ids, text and pooled vector are doubled below.
    // Mixing up the items would therefore show in the comparison with out_batch2.
    HostTensor img2 = npy("img2"), ids = in_.img_ids, txt = in_.txt, txt_ids = in_.txt_ids, y = in_.y;
    for (HostTensor* t : {&ids, &txt, &txt_ids, &y}) {
        t->shape[0] = 2;
        t->values.insert(t->values.end(), t->values.begin(), t->values.end());
    }
    auto out = m.forward(*runner_, ModelInputs{img2, ids, txt, txt_ids, in_.t, y});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->shape, (vx::tensor::Shape{2, 24, 64}));
    EXPECT_LE(rel_l2(out->values, npy("out_batch2").values), 3e-3);
}

TEST_F(FluxModelTest, IdentityHookPoints) {
    const FluxModel m = load(f32_);
    std::vector<size_t> ks;
    std::vector<vx::tensor::Shape> seen;
    // The hook is left null here and set next, because its body is easier to read apart from the
    // aggregate. The embedding has a batch of 1, which the shape seen by the hook no longer shows.
    Identity id{{{1, 32, 2048}, std::vector<float>(32 * 2048, 0.5f)}, 0.8f, nullptr};
    id.hook = [&](Graph& g, size_t k, ggml_tensor* emb, ggml_tensor* img) {
        ks.push_back(k);
        seen.push_back(vx::tensor::shape_of(img));
        EXPECT_EQ(vx::tensor::shape_of(emb), (vx::tensor::Shape{32, 2048}));
        // The factor depends on k, from 0.01 at the first point to 0.2 at the last. Calls made in
        // another order or with a wrong index would change the output and miss the reference.
        return g.scale(img, 0.01f * float(k + 1));
    };
    const HostTensor got = call(m, {}, &id);
    std::vector<size_t> want_k(20);
    for (size_t k = 0; k < 20; ++k) want_k[k] = k;
    EXPECT_EQ(ks, want_k);
    // 24 is the number of image tokens and 128 the hidden size; had the 8 text tokens been
    // included, the first number would be 32.
    for (const auto& s : seen) EXPECT_EQ(s, (vx::tensor::Shape{24, 128})) << "the hook sees the image tokens only";
    EXPECT_LE(rel_l2(got.values, npy("out_identity").values), 3e-3);

    // Weight 0 and no identity never call the hook and equal the plain call.
    ks.clear();
    // The hook stays set, so it is the weight alone that must switch identity off.
    id.weight = 0.0f;
    const HostTensor plain = call(m);
    EXPECT_EQ(call(m, {}, &id).values, plain.values);
    EXPECT_TRUE(ks.empty());

    // A failing hook ends the call with its own text.
    id.weight = 0.8f;
    // The text carries k, so the expected "module 0 failed" also shows that the first failure ends
    // the call and no later point replaces the error.
    id.hook = [](Graph&, size_t k, ggml_tensor*, ggml_tensor*) -> vx::tensor::Result<ggml_tensor*> {
        return std::unexpected(fmt::format("module {} failed", k));
    };
    auto out = m.forward(*runner_, ModelInputs{in_.img, in_.img_ids, in_.txt, in_.txt_ids, in_.t, in_.y, {}, &id});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "module 0 failed");
}

TEST_F(FluxModelTest, BadCallsFailBeforeAnyBlock) {
    FluxConfig odd = tiny_config();
    // 9 + 27 + 28 is still 64, the head width 128 / 2, so oddness is the only thing wrong. The
    // weights load with this config; the call is what rejects it, naming the first odd entry.
    odd.axes_dim = {9, 27, 28};
    const FluxModel plain = load(f32_), odd_model = load(f32_, odd);
    // Changes the shape and keeps the values, so their count still fits and the rank is the only
    // fault a call can find.
    auto reshaped = [](HostTensor t, vx::tensor::Shape s) {
        t.shape = std::move(s);
        return t;
    };
    const HostTensor img2d = reshaped(in_.img, {24, 64}), img4d = reshaped(in_.img, {1, 1, 24, 64});
    const HostTensor txt2d = reshaped(in_.txt, {8, 4096}), txt4d = reshaped(in_.txt, {1, 1, 8, 4096});
    HostTensor img_b2 = npy("img2");
    // The cases hold references, so the reshaped tensors above need names and must outlive the
    // table.
    struct Case {
        const FluxModel& model;
        const HostTensor& img;
        const HostTensor& txt;
        std::string text;
    } cases[] = {
        {odd_model, in_.img, in_.txt, fmt::format(msg::kDimOdd, 9)},
        {plain, img2d, in_.txt, fmt::format(msg::kImgShape, "[24, 64]")},
        {plain, img4d, in_.txt, fmt::format(msg::kImgShape, "[1, 1, 24, 64]")},
        {plain, in_.img, txt2d, fmt::format(msg::kTxtShape, "[8, 4096]")},
        {plain, in_.img, txt4d, fmt::format(msg::kTxtShape, "[1, 1, 8, 4096]")},
        {plain, img_b2, in_.txt, fmt::format(msg::kBatches, 1, 2)},
    };
    size_t hooks = 0;
    // Weight 1 and a working hook make identity active, so a call that got as far as the hook
    // points would raise the counter. The hook hands the image tokens back unchanged.
    const Identity id{{{1, 32, 2048}, std::vector<float>(32 * 2048)}, 1.0f,
                      [&](Graph&, size_t, ggml_tensor*, ggml_tensor* img) {
                          ++hooks;
                          return vx::tensor::Result<ggml_tensor*>(img);
                      }};
    for (const auto& c : cases) {
        auto out = c.model.forward(*runner_, ModelInputs{c.img, in_.img_ids, c.txt, in_.txt_ids, in_.t, in_.y, {}, &id});
        ASSERT_FALSE(out) << c.text;
        EXPECT_EQ(out.error(), c.text);
    }
    EXPECT_EQ(hooks, 0u);
}

TEST_F(FluxModelTest, LoadFailsOnTheFirstBadTensor) {
    FluxConfig deeper = tiny_config(), wider_mlp = tiny_config(), heads = tiny_config();
    // The error names block 19 and not block 0: the blocks below it were found, and the loader
    // stops at the first one the file lacks.
    deeper.depth = 20;
    // The expected width follows from the config, 3.0 × 128 = 384, while the file was written with
    // 512.
    wider_mlp.mlp_ratio = 3.0;
    // 128 does not divide by 3, so no whole head width exists.
    heads.num_heads = 3;
    struct Case {
        fs::path file;
        FluxConfig config;
        std::string text;
    } cases[] = {
        {f32_, deeper, "cannot find tensor double_blocks.19.img_mod.lin.weight"},
        {f32_, wider_mlp, "shape mismatch for double_blocks.0.img_mlp.0.weight, expected: [384, 128], got: [512, 128]"},
        {gguf("q8"), tiny_config(true), "cannot find tensor guidance_in.in_layer.weight"},
        {f32_, heads, fmt::format(msg::kHeads, 128, 3)},
    };
    for (const auto& c : cases) {
        auto m = FluxModel::load(c.config, WeightStore(open(c.file)));
        ASSERT_FALSE(m) << c.text;
        EXPECT_EQ(m.error(), c.text);
    }
}

TEST(TimestepEmbedding, CosineFirstAndAnOddWidth) {
    auto e = timestep_embedding(std::vector<float>{0.5f}, 4);
    ASSERT_TRUE(e);
    // t × 1000 = 500 at frequencies 1 and 10000^(−1/2).
    const float want[] = {std::cos(500.0f), std::cos(5.0f), std::sin(500.0f), std::sin(5.0f)};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR((*e)[i], want[i], 1e-4) << i;
    // Cosines and sines fill half of the width each, which an odd width such as 255 cannot
    // provide.
    EXPECT_EQ(timestep_embedding(std::vector<float>{0.5f}, 255).error(), fmt::format(msg::kWidthOdd, 255));
}

// --- the LoRA layer ---------------------------------------------------------------

TEST(LoraLinear, EqualsItsBaseUntilTheUpProjectionIsSet) {
    vx::testing::TestHome home;
    const int64_t in = 4, out = 3;
    const auto w = vx::tensor::testing::ramp_values(size_t(in * out), 1), bias = vx::tensor::testing::ramp_values(3, 2);
    // The weight is stored as [out, in], one row of 4 inputs for each of the 3 outputs; expected
    // below indexes w the same way.
    ASSERT_TRUE(vx::tensor::testing::write_gguf(home.root() / "l.gguf", {{"l.weight", GGML_TYPE_F32, {out, in}, w},
                                                                          {"l.bias", GGML_TYPE_F32, {out}, bias}}));
    const WeightStore store = WeightStore(open(home.root() / "l.gguf")).scope("l");
    vx::tensor::Generator gen(3);
    auto lora = LoraLinear::load(store, size_t(in), size_t(out), &gen);
    ASSERT_TRUE(lora) << lora.error();
    // The down-projection holds in × 16 values, here 64, which fixes the rank of 16 used in the
    // host computation.
    ASSERT_EQ(lora->a().size(), size_t(in * 16));
    auto rt = runner();

    // Covers input with and without a batch dimension: 5 rows of 4, then 2 batches of 3 rows of 4.
    // As ggml puts the innermost dimension first, the feature width leads.
    for (const std::vector<int64_t>& ne : {std::vector<int64_t>{in, 5}, std::vector<int64_t>{in, 3, 2}}) {
        int64_t n = 1;
        for (int64_t d : ne) n *= d;
        const auto x = vx::tensor::testing::ramp_values(size_t(n), 9);
        auto run = [&](const LoraLinear& l) {
            Graph g(rt->graph_params());
            auto xi = g.input_f32(ne, x);
            auto y = l.forward(g, *xi);
            EXPECT_TRUE(y) << y.error();
            EXPECT_EQ((*y)->ne[ne.size() - 1], ne.back());
            g.output(*y);
            EXPECT_TRUE(rt->compute(g, {}));
            return *vx::tensor::read_f32(*y);
        };
        // (x · a) · b with the host's a and b, added to the base.
        auto expected = [&](const std::vector<float>& b) {
            std::vector<float> y(size_t(n / in * out));
            for (int64_t r = 0; r < n / in; ++r)
                for (int64_t o = 0; o < out; ++o) {
                    double s = bias[size_t(o)];
                    for (int64_t i = 0; i < in; ++i) s += double(x[size_t(r * in + i)]) * w[size_t(o * in + i)];
                    for (size_t k = 0; k < 16; ++k) {
                        double xa = 0;
                        // a is read as [in, 16] and b as [16, out], both row by row. For output 2
                        // and k = 1 the factor from b is entry 1 · 3 + 2 = 5.
                        for (int64_t i = 0; i < in; ++i) xa += double(x[size_t(r * in + i)]) * lora->a()[size_t(i) * 16 + k];
                        s += xa * b[k * size_t(out) + size_t(o)];
                    }
                    y[size_t(r * out + o)] = float(s);
                }
            return y;
        };
        // Without a generator no adapter is created, which gives the reference for the exact
        // comparison that follows.
        auto plain = LoraLinear::load(store, size_t(in), size_t(out), nullptr);
        const auto base = run(*plain);
        EXPECT_EQ(run(*lora), base) << "a zero up-projection adds exactly nothing";
        // A second check against the host sum with 16 × 3 zeros for b; without it, two equally
        // wrong graph results would pass.
        const auto want_base = expected(std::vector<float>(16 * size_t(out), 0.0f));
        for (size_t i = 0; i < base.size(); ++i) EXPECT_NEAR(base[i], want_base[i], 1e-5);

        // The change is made on a copy because the next shape in the loop again expects lora to
        // equal its base.
        LoraLinear trained = *lora;
        // Repeats 0.5, 0.4 and so on down to −0.1. The period of 7 divides neither 16 nor 3, so
        // reading b with its dimensions swapped would give other numbers.
        for (size_t i = 0; i < trained.b().size(); ++i) trained.b()[i] = 0.5f - 0.1f * float(i % 7);
        const auto got = run(trained), want = expected(trained.b());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5);
    }
}

}  // namespace
