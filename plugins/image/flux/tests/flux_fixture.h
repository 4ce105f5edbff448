// The tiny FLUX of make_flux_fixtures.py as the tests see it: its geometry,
// its inputs and torch outputs as host tensors, GGUF copies of its weights
// in chosen block types (with or without the diffusion-model prefix), and the
// relative L2 distance the parity checks measure.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>

#include "vx/image_flux/model.h"
#include "vx/tensor/testing/fixtures.h"
#include "vx/tensor/weights.h"
#include "vx/testing/test_home.h"

namespace flux_test {

namespace fs = std::filesystem;
using vx::plugins::image::flux::FluxConfig;
using vx::plugins::image::flux::FluxModel;
using vx::plugins::image::flux::HostTensor;

inline FluxConfig tiny_config(bool guidance = false) {
    FluxConfig c;
    c.hidden_size = 128;
    c.num_heads = 2;
    c.axes_dim = {8, 28, 28};
    c.guidance_embed = guidance;
    return c;
}

inline fs::path fixtures() { return VX_FLUX_FIXTURES; }

inline HostTensor npy(const std::string& name) {
    auto a = vx::tensor::testing::read_npy(fixtures() / (name + ".npy"));
    EXPECT_TRUE(a) << (a ? "" : a.error());
    return a ? HostTensor{a->shape, a->values} : HostTensor{};
}

// The fixed inputs of one model call.
struct Inputs {
    HostTensor img = npy("img"), img_ids = npy("img_ids"), txt = npy("txt"), y = npy("y");
    HostTensor txt_ids{{1, 8, 3}, std::vector<float>(24, 0.0f)};
    std::vector<float> t{0.7f};
};

using vx::tensor::testing::rel_l2;

inline std::shared_ptr<vx::tensor::WeightFile> open(const fs::path& p) {
    auto f = vx::tensor::WeightFile::open(p);
    EXPECT_TRUE(f) << (f ? "" : f.error());
    return f ? *f : nullptr;
}

// A GGUF copy of the F32 weights: each matrix in the type `pick` gives it
// (name, input width), vectors in F32; `guidance` false leaves out guidance_in.
inline fs::path write_gguf(const fs::path& dir, const std::string& name,
                           const std::function<ggml_type(const std::string&, int64_t)>& pick, bool guidance = true,
                           const std::string& prefix = "") {
    auto src = open(fixtures() / "flux_f32.safetensors");
    std::vector<vx::tensor::testing::GgufTensor> ts;
    for (const auto& e : src->entries()) {
        if (!guidance && e.name.starts_with("guidance_in")) continue;
        auto t = src->tensor(e, false);
        const float* v = static_cast<const float*>((*t)->data);
        const ggml_type type = e.shape.size() == 2 ? pick(e.name, e.shape[1]) : GGML_TYPE_F32;
        ts.push_back({prefix + e.name, type, e.shape, std::vector<float>(v, v + ggml_nelements(*t))});
    }
    const fs::path p = dir / name;
    auto w = vx::tensor::testing::write_gguf(p, ts);
    EXPECT_TRUE(w) << (w ? "" : w.error());
    return p;
}

inline std::unique_ptr<vx::tensor::Runner> runner() {
    auto r = vx::tensor::Runner::create({.n_threads = 1});  // tiny graphs: threads would only wait on each other
    EXPECT_TRUE(r);
    return std::move(*r);
}

}  // namespace flux_test
