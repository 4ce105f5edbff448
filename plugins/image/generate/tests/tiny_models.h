// Readers of a tiny models folder's fixtures, shared by the tests of the calls
// that run on it: its .npy references, a copy of its models folder to work in,
// and the dev transformer written as the GGUF file the folder then prefers.
#pragma once

#include <ggml.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vx/image_flux/common.h"
#include "vx/tensor/testing/fixtures.h"
#include "vx/tensor/weights.h"

namespace tiny_models {

namespace fs = std::filesystem;

inline vx::plugins::image::flux::HostTensor npy(const fs::path& tiny, const std::string& name) {
    auto a = vx::tensor::testing::read_npy(tiny / (name + ".npy"));
    EXPECT_TRUE(a) << (a ? "" : a.error());
    return a ? vx::plugins::image::flux::HostTensor{a->shape, a->values} : vx::plugins::image::flux::HostTensor{};
}

inline fs::path copy_models(const fs::path& tiny, const fs::path& root) {
    fs::copy(tiny / "models", root / "models", fs::copy_options::recursive);
    return root / "models";
}

// The dev transformer as a GGUF file (F32 blocks) in `models`.
inline void add_dev_gguf(const fs::path& tiny, const fs::path& models) {
    auto src = vx::tensor::WeightFile::open(tiny / "flux_dev_weights.safetensors");
    ASSERT_TRUE(src) << src.error();
    std::vector<vx::tensor::testing::GgufTensor> ts;
    for (const auto& e : (*src)->entries()) {
        auto t = (*src)->tensor(e, false);
        ASSERT_TRUE(t) << t.error();
        const float* v = static_cast<const float*>((*t)->data);
        ts.push_back({e.name, GGML_TYPE_F32, e.shape, std::vector<float>(v, v + ggml_nelements(*t))});
    }
    auto w = vx::tensor::testing::write_gguf(models / "flux" / "flux1-dev-Q8_0.gguf", ts);
    ASSERT_TRUE(w) << w.error();
}

}  // namespace tiny_models
