// What the identity chain's tests share: the fixture folder of
// make_pulid_fixtures.py, its numpy references, the photograph with its two
// faces, a runner, and the relative L2 distance of the parity checks.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>

#include "vx/image_codecs/codecs.h"
#include "vx/image_flux/common.h"
#include "vx/tensor/runner.h"
#include "vx/tensor/testing/fixtures.h"

namespace pulid_test {

inline std::filesystem::path fixture(const std::string& name) { return std::filesystem::path(VX_PULID_FIXTURES) / name; }

inline vx::plugins::image::flux::HostTensor npy(const std::string& name) {
    auto a = vx::tensor::testing::read_npy(fixture(name + ".npy"));
    EXPECT_TRUE(a) << (a ? "" : a.error());
    return a ? vx::plugins::image::flux::HostTensor{a->shape, a->values} : vx::plugins::image::flux::HostTensor{};
}

// 320 × 240 noise with a small face of score 0.9 and a larger one of 0.6.
inline vx::image_codecs::Rgb photo() {
    vx::image_codecs::Rgb img{320, 240, {}};
    for (float v : npy("face_photo").values) img.pixels.push_back(uint8_t(v));
    return img;
}

inline std::unique_ptr<vx::tensor::Runner> runner() {
    auto r = vx::tensor::Runner::create({.n_threads = 2});
    EXPECT_TRUE(r);
    return r ? std::move(*r) : nullptr;
}

using vx::tensor::testing::rel_l2;

}  // namespace pulid_test
