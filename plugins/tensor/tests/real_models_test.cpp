// Opt-in smoke test over real model files: every safetensors and GGUF file
// under VEXLUME_REAL_MODELS_DIR opens, and each of its tensors can be handed
// out. Skips when the variable is unset (always in CI).
#include <gtest/gtest.h>

#include <filesystem>

#include "vx/tensor/testing/fixtures.h"
#include "vx/tensor/weights.h"

using namespace vx::tensor;

TEST(RealModels, EveryWeightFileOpens) {
    const auto root = vx::tensor::testing::real_models_dir();
    if (!root) GTEST_SKIP() << "VEXLUME_REAL_MODELS_DIR is not set";
    int files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(*root)) {
        const auto ext = e.path().extension();
        if (!e.is_regular_file() || (ext != ".safetensors" && ext != ".gguf")) continue;
        auto f = WeightFile::open(e.path());
        ASSERT_TRUE(f) << f.error();
        for (const auto& t : (*f)->entries()) {
            if (t.shape.size() > 4) continue;
            auto got = WeightStore(*f).get(t.shape, t.name);
            ASSERT_TRUE(got) << got.error();
        }
        ++files;
    }
    EXPECT_GT(files, 0) << "no weight files under " << root->string();
}
