// The picture helpers on PIL's pictures: the value mapping both ways, the
// stretched input, the reference canvas, and saving a computed tensor (F32
// and F16) with its refusals and the next-nanosecond name; the log form of
// elapsed times.
#include "vx/image_codecs/codecs.h"
#include "vx/image_flux/elapsed.h"
#include "vx/plugins/image/helpers.h"
#include "vx/tensor/graph.h"
#include "vx/tensor/runner.h"
#include "vx/testing/test_home.h"

#include <gtest/gtest.h>

using namespace vx::plugins::image;
namespace fs = std::filesystem;

namespace {

const fs::path kPictures = VX_PICTURE_FIXTURES;

// The value of channel c at (x, y) of a [1, 3, H, W] tensor.
float at(const PictureTensor& t, int c, int64_t y, int64_t x) {
    return t.values[size_t((c * t.shape[2] + y) * t.shape[3] + x)];
}

bool white(const PictureTensor& t, int64_t y, int64_t x) {
    return at(t, 0, y, x) == 1.0f && at(t, 1, y, x) == 1.0f && at(t, 2, y, x) == 1.0f;
}

// A computed [B, 3, H, W] tensor of `type` holding `values` (ggml order).
struct Computed {
    std::unique_ptr<vx::tensor::Runner> runner = vx::tensor::Runner::create().value();
    vx::tensor::Graph graph;
    ggml_tensor* out = nullptr;
    Computed(std::vector<int64_t> ne, const std::vector<float>& values, ggml_type type) {
        ggml_tensor* in = graph.input_f32(ne, values).value();
        out = type == GGML_TYPE_F32 ? graph.scale(in, 1.0f).value() : graph.cast(in, type).value();
        graph.output(out);
        EXPECT_TRUE(runner->compute(graph, {}));
    }
};

}  // namespace

TEST(ImageHelpers, ChannelValues) {
    std::vector<uint8_t> px = {0, 255, 128, 10, 20, 30};
    auto v = rgb_to_chw(px, 2, 1);
    ASSERT_EQ(v.size(), 6u);
    EXPECT_EQ(v[0], -1.0f);  // R of pixel 0
    EXPECT_EQ(v[2], 1.0f);   // G of pixel 0
    EXPECT_NEAR(v[4], 0.0039f, 1e-4);
    EXPECT_NEAR(v[1], 10 / 127.5f - 1, 1e-6);  // R of pixel 1
}

TEST(ImageHelpers, InputIsStretchedToTheRequestedSize) {
    auto t = load_image_tensor(kPictures / "solid_1000x1000.png", 1024, 768);
    ASSERT_TRUE(t) << t.error().display();
    EXPECT_EQ(t->shape, (vx::tensor::Shape{1, 3, 768, 1024}));
    EXPECT_NEAR(at(*t, 0, 0, 0), 200 / 127.5f - 1, 1e-6);
    EXPECT_NEAR(at(*t, 2, 767, 1023), 60 / 127.5f - 1, 1e-6);
    auto missing = load_image_tensor(kPictures / "grad_jpeg", 64, 64);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().display().starts_with("Model inference failed: img open: ")) << missing.error().display();
}

TEST(ImageHelpers, ReferenceCanvas) {
    struct Case {
        const char* file;
        int64_t top, bottom, left, right;  // the picture's rows and columns on the canvas, inclusive
    } cases[] = {
        {"solid_1000x500.png", 96, 287, 0, 383},
        {"solid_500x1000.png", 0, 383, 96, 287},
        {"solid_383x384.png", 0, 383, 0, 382},  // the odd margin lies on the right
        {"solid_100x50.png", 96, 287, 0, 383},  // enlarged, never centred at its own size
    };
    for (const auto& c : cases) {
        auto t = load_reference_image(kPictures / c.file);
        ASSERT_TRUE(t) << c.file << ": " << t.error().display();
        EXPECT_EQ(t->shape, (vx::tensor::Shape{1, 3, 384, 384}));
        for (int64_t y : {c.top, c.bottom})
            for (int64_t x : {c.left, c.right}) EXPECT_NEAR(at(*t, 0, y, x), 200 / 127.5f - 1, 0.02f) << c.file;
        if (c.top > 0) {
            EXPECT_TRUE(white(*t, c.top - 1, c.left) && white(*t, c.bottom + 1, c.left)) << c.file;
        }
        if (c.left > 0) {
            EXPECT_TRUE(white(*t, c.top, c.left - 1)) << c.file;
        }
        if (c.right < 383) {
            EXPECT_TRUE(white(*t, c.top, c.right + 1)) << c.file;
        }
    }
    auto missing = load_reference_image(kPictures / "grad_jpeg");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().display().starts_with("Model inference failed: ref img open: "));
}

TEST(ImageHelpers, SavingTruncatesClampsAndKeepsBatchZero) {
    vx::testing::TestHome home;
    fs::path dir = home.root() / "out";
    fs::create_directories(dir);
    // [2, 3, 1, 3]: batch 0 holds five cases per channel; batch 1 is all 1.
    std::vector<float> v = {0, -1, 1, 2, -3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    v.resize(15, 0.0f);
    std::vector<float> values = v;
    values.resize(30, 1.0f);
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        Computed c({5, 1, 3, 2}, values, type);
        fs::path file = dir / (std::string(ggml_type_name(type)) + ".png");
        ASSERT_TRUE(save_tensor_image(c.out, file));
        auto img = vx::image_codecs::decode_rgb(file).value();
        ASSERT_EQ(img.width, 5u);
        ASSERT_EQ(img.height, 1u);
        std::vector<uint8_t> red;
        for (size_t i = 0; i < 5; ++i) red.push_back(img.pixels[i * 3]);
        EXPECT_EQ(red, (std::vector<uint8_t>{127, 0, 255, 255, 0})) << ggml_type_name(type);
        EXPECT_EQ(img.pixels[1], 127);  // G of batch 0, not batch 1's 255
        auto again = save_tensor_image(c.out, file);
        EXPECT_FALSE(again);  // never replaces
    }
    Computed c({5, 1, 3, 1}, v, GGML_TYPE_F32);
    auto bad = save_tensor_image(c.out, dir / "x.nope");
    ASSERT_FALSE(bad);
    EXPECT_FALSE(fs::exists(dir / "x.nope"));
    Computed flat({5, 1, 1, 1}, std::vector<float>(5, 0.0f), GGML_TYPE_F32);
    EXPECT_FALSE(save_tensor_image(flat.out, dir / "flat.png"));

    vx::testing::write_file(dir / "7_t2i.png", "taken");
    auto next = save_output_picture(c.out, dir, 7, "t2i");
    ASSERT_TRUE(next) << next.error().display();
    EXPECT_EQ(*next, dir / "8_t2i.png");
    EXPECT_EQ(vx::testing::read_file(dir / "7_t2i.png"), "taken");
}

TEST(PictureHelpers, DurationsInTheUnitTheyReach) {
    using namespace std::chrono;
    struct Case {
        nanoseconds d;
        const char* text;
    };
    for (const Case& c : {Case{nanoseconds(2'345'678'000), "2.345678s"}, Case{seconds(3), "3s"},
                          Case{microseconds(812'500), "812.5ms"}, Case{nanoseconds(12'500'000), "12.5ms"},
                          Case{nanoseconds(1'000'001), "1.000001ms"}, Case{nanoseconds(830'000), "830µs"},
                          Case{nanoseconds(40), "40ns"}, Case{nanoseconds(0), "0ns"}, Case{nanoseconds(-5), "0ns"}})
        EXPECT_EQ(duration_text(c.d), c.text);
}
