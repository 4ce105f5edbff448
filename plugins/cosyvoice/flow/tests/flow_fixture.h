// Shared by the flow tests: the fixture folder, the tiny geometries the
// fixture script writes, .npy arrays as host tensors and a tolerance check.
#pragma once

#include <gtest/gtest.h>

#include <cmath>

#include "vx/plugins/cosyvoice/flow_estimator.h"
#include "vx/tensor/testing/fixtures.h"

namespace flow_fixture {

namespace cv = vx::plugins::cosyvoice;

inline const std::filesystem::path kDir = VX_FLOW_FIXTURES;

inline const cv::EstimatorGeometry kEstimator{.mel = 80, .hidden = 32, .heads = 2, .head_dim = 16, .mid_blocks = 12,
                                              .time_dim = 64};

inline cv::HostTensor npy(const std::string& name) {
    auto a = vx::tensor::testing::read_npy(kDir / (name + ".npy"));
    EXPECT_TRUE(a) << a.error();
    return a ? cv::HostTensor{a->shape, a->values} : cv::HostTensor{};
}

inline void expect_near(const cv::HostTensor& got, const cv::HostTensor& want, double tol) {
    ASSERT_EQ(got.shape, want.shape);
    double worst = 0;
    for (size_t i = 0; i < got.values.size(); ++i)
        worst = std::max(worst, double(std::abs(got.values[i] - want.values[i])));
    EXPECT_LT(worst, tol);
}

}  // namespace flow_fixture
