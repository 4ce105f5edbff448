// Opt-in smoke run over real model files (VEXLUME_REAL_MODELS_DIR, laid out
// like the models folder): a 512 × 512 picture in four steps, each stage's
// time in the log and the call's peak RSS printed. Skips without the folder.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>

#include "vx/image_codecs/codecs.h"
#include "vx/image_generate/text_to_image.h"
#include "vx/log.h"
#include "vx/tensor/testing/fixtures.h"
#include "vx/testing/test_home.h"

TEST(TextToImageRealModels, FourStepsAt512) {
    const auto models = vx::tensor::testing::real_models_dir();
    if (!models) GTEST_SKIP() << "VEXLUME_REAL_MODELS_DIR is not set";
    vx::testing::TestHome home;
    vx::log::install(vx::log::Filter({{"vexlume", vx::log::Level::Info}}), vx::log::stderr_sink());
    vx::plugins::ImageEnginePlugin engine({{}, *models, home.root() / "out"});
    ASSERT_TRUE(engine.initialize());
    vx::plugins::image::Job job;
    job.prompt = "a lighthouse on a cliff at dawn, oil painting";
    job.width = job.height = 512;
    job.steps = 4;
    vx::tensor::Generator rng(1);
    auto path = vx::plugins::image::generate::run_text_to_image(engine, job, rng, {});
    ASSERT_TRUE(path) << path.error().display();
    auto img = vx::image_codecs::decode_rgb(*path);
    ASSERT_TRUE(img) << img.error();
    EXPECT_EQ(img->width, 512u);
    EXPECT_EQ(img->height, 512u);
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    std::printf("peak RSS %.0f MiB\n", double(u.ru_maxrss) / 1024.0);
}
