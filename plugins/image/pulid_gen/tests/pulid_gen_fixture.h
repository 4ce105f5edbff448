// What the face-locked calls' tests share: the identity models' tiny sizes
// (the cross-attention query width is the transformer's they meet) and the
// identity chain's photograph with its two faces.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "vx/image_codecs/codecs.h"
#include "vx/image_pulid/pulid.h"
#include "vx/tensor/testing/fixtures.h"

namespace pulid_gen_test {

inline vx::plugins::image::pulid::PulidConfig tiny_config(int64_t query) {
    vx::plugins::image::pulid::PulidConfig c;
    c.eva = {.width = 64, .heads = 16, .blocks = 24, .image = 28, .patch = 14, .embed = 48};
    c.idformer = {.width = 64, .heads = 16, .dim_head = 4, .ff = 256, .queries = 32, .id_tokens = 5, .id_width = 64, .out = 32};
    c.ca = {.query = query, .kv = 32, .heads = 16, .dim_head = 2};
    c.face_width = 16;
    return c;
}

// The photograph of `face_photo.npy` in `folder`, brightened by `lift`.
inline vx::image_codecs::Rgb photo(const std::filesystem::path& folder, int lift = 0) {
    auto a = vx::tensor::testing::read_npy(folder / "face_photo.npy");
    EXPECT_TRUE(a);
    vx::image_codecs::Rgb img{320, 240, {}};
    if (a)
        for (float v : a->values) img.pixels.push_back(uint8_t(std::min(255.0f, v + float(lift))));
    return img;
}

}  // namespace pulid_gen_test
