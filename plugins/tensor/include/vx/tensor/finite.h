// The check that values hold no NaN or infinity: weights holding a NaN spread
// it through every later stage, so the engines check what they hand on.
#pragma once

#include <span>

namespace vx::tensor {

bool all_finite(std::span<const float> values);

}  // namespace vx::tensor
