// The identity model set on the tiny models folder of make_pulid_fixtures.py:
// the tokens of the whole chain against torch, the log lines, the no-face
// text, fields released on their own, and the texts of a broken set.
#include <gtest/gtest.h>

#include <tuple>

#include <cmath>
#include <filesystem>

#include "vx/image_pulid/pulid.h"
#include "pulid_fixture.h"
#include "vx/testing/log_capture.h"
#include "vx/testing/test_home.h"

namespace {

namespace fs = std::filesystem;
using namespace vx::plugins::image::pulid;
using namespace pulid_test;
using vx::tensor::Device;
using vx::tensor::Shape;

// The tests load the whole model set from a models folder and turn a photograph into identity
// tokens: the face stage supplies an embedding, the vision tower its features, and the encoder
// joins them into tokens for the cross-attention modules. Those modules are then reached through
// the hook by index. The parts have separate lifetimes: tower and encoder can be released once
// tokens exist, while the modules stay. The sizes here depend on each other: 16 face values and 48
// tower values make the identity width of 64, and the encoder's output of 32 is the modules'
// context width.
PulidConfig tiny() {
    PulidConfig c;
    c.eva = {.width = 64, .heads = 16, .blocks = 24, .image = 28, .patch = 14, .embed = 48};
    c.idformer = {.width = 64, .heads = 16, .dim_head = 4, .ff = 256, .queries = 32, .id_tokens = 5, .id_width = 64, .out = 32};
    c.ca = {.query = 48, .kv = 32, .heads = 16, .dim_head = 2};
    c.face_width = 16;
    return c;
}

TEST(PulidModels, PhotographToIdentityTokensWithTheLogLines) {
    // Created before loading, since the checks below need the lines written during the load.
    vx::testing::LogCapture logs;
    auto m = PulidModels::load(fixture("models"), Device{}, Device{}, tiny());
    ASSERT_TRUE(m) << m.error();
    for (const char* line : {"[pulid] EVA-CLIP loaded in ", "[pulid] IDFormer + pulid_ca loaded in ",
                             "[pulid] face models loaded in "})
        EXPECT_TRUE(logs.contains(line)) << line;
    ASSERT_EQ(m->ca.size(), 20u);
    EXPECT_EQ(m->ca[0].dtype(), GGML_TYPE_F32);

    auto r = runner();
    auto tokens = m->identity_embedding(*r, photo());
    ASSERT_TRUE(tokens) << tokens.error();
    EXPECT_EQ(tokens->shape, (Shape{1, 32, 32}));
    // Looser than the checks of the single modules, because the differences of every stage add up
    // here, including the grey-level rounding of the face crop.
    EXPECT_LT(rel_l2(tokens->values, npy("pulid_tokens").values), 2e-2);
    EXPECT_TRUE(logs.contains("[pulid] face bbox=[88,88,184,184] score=0.600")) << "the larger of the two faces";
    // The length of 1.0000 shows that the embedding was normalised before it was joined and
    // logged.
    EXPECT_TRUE(logs.contains("[pulid] id_embedding shape [1, 32, 32], arcface L2=1.0000"));

    // The hook runs module k; there is no module 20.
    auto hook = vx::plugins::image::flux::identity_hook(identity_module(m->ca));
    vx::tensor::Graph g(r->graph_params());
    const auto id_in = npy("ca_id"), img_in = npy("ca_img");
    auto id_t = g.input_f32(std::vector<int64_t>{32, 3, 1}, id_in.values);
    auto img_t = g.input_f32(std::vector<int64_t>{48, 10, 1}, img_in.values);
    ASSERT_TRUE(id_t && img_t);
    // The arguments are graph, module index, identity tokens and image tokens. Module 0 must give
    // the same reference as when it is called directly.
    auto hooked = hook(g, 0, *id_t, *img_t);
    ASSERT_TRUE(hooked) << hooked.error();
    // Has to come before the compute call, or the result may not be there to read.
    g.output(*hooked);
    ASSERT_TRUE(r->compute(g, {}));
    EXPECT_LT(rel_l2(*vx::tensor::read_f32(*hooked), npy("ca_out").values), 1e-5);
    // Valid indices are 0 to 19. The refusal comes while the graph is being built, so nothing has
    // to be computed to see it.
    auto past = hook(g, 20, *id_t, *img_t);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error(), "no identity module 20 among 20");

    // The early release leaves the modules for the loop; the chain then says why it cannot run.
    m->eva.reset();
    m->idformer.reset();
    EXPECT_EQ(m->ca.size(), 20u);
    auto gone = m->identity_embedding(*r, photo());
    ASSERT_FALSE(gone);
    // Tower and encoder are both gone, and the text names the tower. The chain must check for its
    // parts before using them.
    EXPECT_EQ(gone.error(), "the vision tower of the identity models was released");
}

TEST(PulidModels, NoFaceAndBrokenSetsGiveTheirTexts) {
    auto m = PulidModels::load(fixture("models_noface"), Device{}, Device{}, tiny());
    ASSERT_TRUE(m) << m.error();
    auto r = runner();
    for (int twice = 0; twice < 2; ++twice) {  // a failed photograph leaves the set usable
        auto none = m->identity_embedding(*r, photo());
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error(),
                  "参考脸照片里没检测到人脸：请换一张清晰的正脸照（脸部约占画面 1/3 以上，不要用全身照、侧脸、遮挡或二次元插画）");
    }

    vx::testing::TestHome home;
    // The loader takes the models root and finds this subfolder itself, so the files go here while
    // home.root() is what gets passed.
    const fs::path dir = pulid_folder(home.root());
    fs::create_directories(dir);
    // The set is filled one file at a time. With only the tower's file there, both the weights and
    // the face models are missing, and the error shows that the weights are looked for first.
    fs::copy_file(fixture("eva_f32.pt"), dir / kEvaFile);
    auto no_weights = PulidModels::load(home.root(), Device{}, Device{}, tiny());
    ASSERT_FALSE(no_weights);
    EXPECT_TRUE(no_weights.error().starts_with("pulid safetensors mmap: ")) << no_weights.error();
    fs::copy_file(fixture("pulid_f32.safetensors"), dir / kPulidFile);
    auto no_faces = PulidModels::load(home.root(), Device{}, Device{}, tiny());
    ASSERT_FALSE(no_faces);
    // The face stage's own text comes through whole, with the name of the stage in front.
    EXPECT_EQ(no_faces.error(), "face preprocess: read " + (dir / kFaceFolder / kScrfdFile).string() +
                                    "：No such file or directory");
    // The sizes come from the weight files: the default settings load the tiny set.
    auto read = PulidModels::load(fixture("models"), Device{}, Device{}, PulidConfig{});
    ASSERT_TRUE(read) << read.error();
    // The configuration kept in the loaded set is the one found in the files, not the default that
    // was passed in.
    const PulidConfig want = tiny(), got = read->config;
    EXPECT_EQ(std::tuple(got.eva.width, got.eva.heads, got.eva.blocks, got.eva.image, got.eva.patch, got.eva.embed),
              std::tuple(want.eva.width, want.eva.heads, want.eva.blocks, want.eva.image, want.eva.patch, want.eva.embed));
    // tiny() leaves the layer count at its default, so for that field the value read from the file
    // has to equal the default. The same holds for the module count below.
    EXPECT_EQ(std::tuple(got.idformer.width, got.idformer.dim_head, got.idformer.ff, got.idformer.queries,
                         got.idformer.id_tokens, got.idformer.id_width, got.idformer.out, got.idformer.layers),
              std::tuple(want.idformer.width, want.idformer.dim_head, want.idformer.ff, want.idformer.queries,
                         want.idformer.id_tokens, want.idformer.id_width, want.idformer.out, want.idformer.layers));
    // The face width has no configuration of its own to come from, and must again be the 16 that
    // completes the identity width next to the tower's 48.
    EXPECT_EQ(std::tuple(got.ca.query, got.ca.kv, got.ca.dim_head, got.ca.modules, got.face_width),
              std::tuple(want.ca.query, want.ca.kv, want.ca.dim_head, want.ca.modules, want.face_width));
}

}  // namespace
