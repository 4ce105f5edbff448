// The identity stage on the identity chain's tiny models: one photograph is
// its own tokens, several their mean in any order with repeats counted, the
// list capped before anything loads, and each bad photograph or set named by
// its step.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "vx/image_codecs/codecs.h"
#include "vx/image_pulid_gen/identity.h"
#include "vx/tensor/testing/fixtures.h"
#include "vx/testing/test_home.h"
#include "pulid_gen_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace codecs = vx::image_codecs;
using namespace vx::plugins::image;
using namespace vx::plugins::image::pulid_gen;
using vx::tensor::Device;
using vx::tensor::DeviceKind;
using pulid_gen_test::photo;

// Checks the averaging, the error texts and the device choice of the identity stage. The fixture
// writes two photographs to a temporary home and encodes them with small models on the CPU. Means
// are compared with values worked out from single-photograph runs, so no stored reference is
// needed.
const fs::path kFixtures = VX_PULID_FIXTURES;

// EXPECT is used because ASSERT needs a function returning void; a failed creation is recorded and
// gives null.
std::unique_ptr<vx::tensor::Runner> runner() {
    auto r = vx::tensor::Runner::create({.n_threads = 2});
    EXPECT_TRUE(r);
    return r ? std::move(*r) : nullptr;
}

class IdentityStage : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(codecs::write_rgb(a_, photo(kFixtures, 0)));
        // The second picture is the first one brightened by 40 levels, enough to give different
        // tokens.
        ASSERT_TRUE(codecs::write_rgb(b_, photo(kFixtures, 40)));
    }
    Result<IdentityEncoding> encode(const std::vector<fs::path>& faces, const fs::path& models = kFixtures / "models") {
        return encode_identity(models, faces, Device{}, *runner_, {}, pulid_gen_test::tiny_config(48));
    }
    // `home_` must stay the first member: the paths below are initialized from its root.
    vx::testing::TestHome home_;
    fs::path a_ = home_.root() / "a.png", b_ = home_.root() / "b.png";
    std::unique_ptr<vx::tensor::Runner> runner_ = runner();
};

// Compares the largest absolute error, not exact values, because the stage rounds its double mean
// to float.
void expect_near(const HostTensor& got, const std::vector<double>& want) {
    ASSERT_EQ(got.values.size(), want.size());
    double worst = 0;
    for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::fabs(got.values[i] - want[i]));
    EXPECT_LT(worst, 1e-5);
}

TEST_F(IdentityStage, OneFaceIsItsTokensAndSeveralTheirMean) {
    auto one_a = encode({a_}), one_b = encode({b_});
    ASSERT_TRUE(one_a) << one_a.error().display();
    ASSERT_TRUE(one_b) << one_b.error().display();
    EXPECT_EQ(one_a->embedding.shape, (vx::tensor::Shape{1, 32, 32}));
    // Feeds the same pixels straight to the models. PNG is lossless and the factor is 1.0, so the
    // result must match exactly.
    auto direct = one_a->models.identity_embedding(*runner_, photo(kFixtures, 0));
    ASSERT_TRUE(direct) << direct.error();
    EXPECT_EQ(one_a->embedding, *direct);  // × 1.0
    // If both photographs gave equal embeddings, the mean checks below would pass even with one of
    // them ignored.
    ASSERT_NE(one_a->embedding, one_b->embedding);

    const auto& va = one_a->embedding.values;
    const auto& vb = one_b->embedding.values;
    std::vector<double> mean(va.size()), weighted(va.size());
    for (size_t i = 0; i < va.size(); ++i) {
        mean[i] = (double(va[i]) + vb[i]) / 2;
        // Expected for the list a, b, a, where a counts twice: values 0.3 and 0.6 give (0.6 + 0.6)
        // / 3 = 0.4.
        weighted[i] = (2.0 * va[i] + vb[i]) / 3;
    }
    for (const auto& faces : {std::vector{a_, b_}, std::vector{b_, a_}}) {
        auto both = encode(faces);
        ASSERT_TRUE(both) << both.error().display();
        expect_near(both->embedding, mean);
    }
    auto twice = encode({a_, b_, a_});
    ASSERT_TRUE(twice) << twice.error().display();
    expect_near(twice->embedding, weighted);
}

TEST_F(IdentityStage, BadPhotographsAndSetsNameTheirStep) {
    // Three unusable inputs: text under a PNG name, a real PNG without an extension, and a folder
    // named like a picture.
    std::ofstream(home_.root() / "text.png") << "not a picture";
    fs::copy_file(a_, home_.root() / "noext");
    fs::create_directories(home_.root() / "dir.png");
    struct Case {
        std::vector<fs::path> faces;
        fs::path models;
        std::string prefix;
    };
    const std::string kFailed = "Model inference failed: ";
    // In the first two cases a good photograph comes first, so the failure arises in the second
    // round of the loop. The last case has no step name in its text because the cap fails before
    // any step starts.
    const Case cases[] = {
        {{a_, ""}, kFixtures / "models", "ref face open: "},
        {{a_, home_.root() / "missing.png"}, kFixtures / "models", "ref face open: "},
        {{home_.root() / "text.png"}, kFixtures / "models", "ref face open: "},
        {{home_.root() / "noext"}, kFixtures / "models", "ref face open: "},
        {{home_.root() / "dir.png"}, kFixtures / "models", "ref face open: "},
        {{a_}, home_.root(), "pulid load: "},
        // Good photographs first, then one the detector finds no face in.
        {{a_}, kFixtures / "models_noface", "pulid embed: 参考脸照片里没检测到人脸"},
        // Seventeen photographs: refused before the (missing) set is read.
        {std::vector<fs::path>(17, a_), home_.root(), "参考脸照片最多 16 张（收到 17 张）"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefix);
        auto got = encode(c.faces, c.models);
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().display().starts_with(kFailed + c.prefix)) << got.error().display();
    }
    // Sixteen is the largest list allowed, the counterpart of the refused seventeen.
    auto sixteen = encode(std::vector<fs::path>(16, a_));
    EXPECT_TRUE(sixteen) << sixteen.error().display();
}

TEST(IdentityDevice, OnlyLowerCaseCpuMovesTheIdentityModels) {
    // Only a value to compare; no GPU is needed, since identity_device just returns it.
    const Device gpu{DeviceKind::cuda};
    for (const auto& [value, want] : {std::pair<const char*, Device>{"cpu", Device{}}, {"CPU", gpu}, {"cuda", gpu},
                                      {"", gpu}, {nullptr, gpu}}) {
        SCOPED_TRACE(value ? value : "(unset)");
        // The final 1 overwrites the value left by the previous round. A null entry stands for an
        // unset variable, which differs from an empty one.
        if (value) ::setenv("FLUX_PULID_DEVICE", value, 1);
        else ::unsetenv("FLUX_PULID_DEVICE");
        EXPECT_EQ(identity_device(gpu), want);
    }
    ::unsetenv("FLUX_PULID_DEVICE");
}

}  // namespace
