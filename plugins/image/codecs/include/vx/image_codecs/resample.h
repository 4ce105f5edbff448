// One separable resampler for 8-bit RGB pictures with the Lanczos3 and the
// triangle kernel: the kernel widens with the reduction, as in the usual
// convolution resizers, and rows are done before columns.
#pragma once

#include "vx/image_codecs/codecs.h"

namespace vx::image_codecs {

enum class Filter { lanczos3, triangle };

// `src` stretched to exactly width × height (both at least 1).
Rgb resize(const Rgb& src, uint32_t width, uint32_t height, Filter filter = Filter::lanczos3);

// The largest size within width × height that keeps the picture's aspect
// (each side rounded, at least 1).
Size fit_within(Size picture, uint32_t width, uint32_t height);

}  // namespace vx::image_codecs
